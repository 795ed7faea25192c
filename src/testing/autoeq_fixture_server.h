#pragma once
// For tests: a loopback HTTP server holding the fixture AutoEQ results (testdata/autoeq).

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/autoeq_index.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_folder.h"

namespace vornek {
namespace autoeq_fixture {

namespace fs = std::filesystem;

// Serves a fixed set of paths (percent-decoded), 404 for the rest, and remembers the paths
// asked for.
class FixtureServer : public testkit::LoopbackHttpServer {
 public:
  FixtureServer()
      : LoopbackHttpServer(
            [](const std::string& target) { return percentDecode(target).value_or(""); }) {}

  // The fixture folder's files under "/results/".
  void serveFolder(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      set("/results/" + fs::relative(entry.path(), folder).generic_string(),
          {200, testkit::readFile(entry.path())});
    }
  }
  std::string base() const { return LoopbackHttpServer::base() + "/results"; }
};

inline fs::path fixtureFolder() {
  const char* source = std::getenv("VORNEK_SOURCE_DIR");
  return fs::path(source ? source : ".") / "src" / "app" / "testdata" / "autoeq";
}

inline std::string fixtureText(const std::string& relative) {
  return testkit::readFile(fixtureFolder() / relative);
}

}  // namespace autoeq_fixture
}  // namespace vornek
