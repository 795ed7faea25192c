#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornek {

// Serves the page's files for the "vornek-eq" scheme from one folder, the web root. This is
// the web-engine-independent half: it turns a request URI into a complete response; the web
// host hands that response to WebKit.
//
// Every resolved path is contained in the web root, first lexically (after "." and "..") and
// then again after following symbolic links, so neither "../" tricks nor a stray link can serve
// a file from elsewhere on the machine.
//
// Thread safety: immutable after construction; serve() only reads files.
class BundledWebSchemeHandler {
 public:
  struct Response {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;  // in order; empty for 404
    std::string body;
  };

  explicit BundledWebSchemeHandler(std::filesystem::path webRoot);

  const std::filesystem::path& webRoot() const { return root; }

  // The response for a request URI such as "vornek-eq://app/index.html". No URI at all is the
  // caller's case (it fails the task); an unparsable one gets 404.
  Response serve(std::string_view uri) const;

  // The file a URI maps to inside the web root, or nothing when it would fall outside it.
  std::optional<std::filesystem::path> resolve(std::string_view uri) const;

  // Content-Type by file name; the extension is compared in lower case.
  static std::string contentType(const std::filesystem::path& file);

  // The percent-decoded path of a URI (scheme, authority, query and fragment dropped), or
  // nothing when its escapes are malformed or it decodes to a NUL byte.
  static std::optional<std::string> decodedPath(std::string_view uri);

 private:
  const std::filesystem::path root;  // lexically normal, no trailing separator
};

// Where the page's files are, decided once at launch. In order: an explicit override (tests and
// development), the installed share/vornek-eq/web next to the executable's prefix, the web/
// folder of the source tree this binary was built from, else ./dist of the working directory.
// The override is taken as given; the next two only when they hold an index.html; the last is
// not checked, so a missing page shows up as 404s rather than as a different page.
struct WebRootCandidates {
  std::optional<std::filesystem::path> overrideRoot;
  std::filesystem::path executableDir;
  std::optional<std::filesystem::path> sourceWebDir;
  std::filesystem::path workingDir;
};
std::filesystem::path chooseWebRoot(const WebRootCandidates& candidates);

}  // namespace vornek
