// Request URIs of the page's scheme. The web view passes on whatever address the page (or a
// link in it) asks for, so the URI is hostile input: the handler must never serve a byte from
// outside the web root, whatever escapes, dot segments or links it meets.
//
// The web root is built once per process in a temporary folder: a few files, a link that leads
// out of the root, a link inside it, and files beside the root that must stay unreachable.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "app/bundled_web_scheme_handler.h"
#include "fuzz_check.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  vornek::testkit::TempFolder folder{"fuzz-scheme"};
  fs::path base = folder.path, root;
  std::map<std::string, std::string> served;  // body -> name of every file inside the root

  Fixture() {
    root = base / "web";
    fs::create_directories(root / "css");
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(base / "web-private");
    inside("index.html", "<html>index</html>");
    inside("app.mjs", "export {}");
    inside("css/main.css", "body{}");
    inside("a b.json", "{}");
    inside("sub/deeper/x.svg", "<svg/>");
    write(base / "outside.txt", "OUTSIDE");
    write(base / "web-private" / "secret.txt", "SECRET");
    fs::create_symlink(base / "outside.txt", root / "link.txt");
    fs::create_symlink(base / "web-private", root / "private");
    fs::create_symlink(root / "css", root / "styles");
  }
  static void write(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  void inside(const std::string& name, std::string_view text) {
    write(root / name, text);
    served.emplace(std::string(text), name);
  }
};

bool lexicallyInside(const fs::path& root, const fs::path& file) {
  const std::string r = root.string(), f = file.string();
  return f == r || (f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  static const vornek::BundledWebSchemeHandler handler(fixture.root);
  const std::string_view uri(reinterpret_cast<const char*>(data), size);

  if (auto path = vornek::BundledWebSchemeHandler::decodedPath(uri)) {
    FUZZ_CHECK(path->find('\0') == std::string::npos);
  }
  if (auto file = handler.resolve(uri)) {
    FUZZ_CHECK(lexicallyInside(handler.webRoot(), *file));
  }
  const auto response = handler.serve(uri);
  if (response.status == 200) {
    FUZZ_CHECK(fixture.served.count(response.body) == 1);
    FUZZ_CHECK(response.headers.size() == 3);
    FUZZ_CHECK(response.headers[1].second == std::to_string(response.body.size()));
  } else {
    FUZZ_CHECK(response.status == 404 && response.body.empty() && response.headers.empty());
  }
  return 0;
}
