/*
 * Runs the handler against a real folder tree that the fixture builds anew for each test in a
 * temporary folder. The tree holds ordinary files and, beside the root, a folder and a file that
 * must not be served, with one link leading out and one staying inside. The tables send URIs
 * through serve() or names through contentType(); the other tests cover a FIFO, differently
 * written roots, and the order in which chooseWebRoot() tries its candidates.
 */
#include "app/bundled_web_scheme_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "testing/temp_folder.h"

namespace vornek {
namespace {

namespace fs = std::filesystem;

class SchemeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = base / "web";
    fs::create_directories(root / "css");
    // Its path begins with the whole path of the root, so a containment check by plain string
    // prefix would let its files through.
    fs::create_directories(base / "web-private");
    write(root / "index.html", "<html>home</html>");
    write(root / "app.mjs", "export {}");
    write(root / "css" / "main.css", "body{}");
    write(root / "LOGO.PNG", "png-bytes");
    write(root / "Page.htm", "old");
    write(root / "notes", "plain");
    write(root / "a b.json", "{}");
    write(base / "web-private" / "secret.txt", "secret");
    write(base / "outside.txt", "outside");
    fs::create_symlink(base / "outside.txt", root / "link.txt");
    fs::create_symlink(root / "notes", root / "notes-link");
  }
  // The temporary stream is flushed and closed at the end of the statement, so the text is in the
  // file before anything reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  testkit::TempFolder folder{"scheme"};
  // Initialised from folder, so it must stay declared after it: members are constructed in the
  // order of declaration.
  const fs::path base = folder.path;
  fs::path root;
};

TEST_F(SchemeHandlerTest, ResponsesTable) {
  BundledWebSchemeHandler handler(root);
  struct Row {
    const char* uri;
    int status;
    const char* type;  // Content-Type when served
    const char* body;
    const char* why;
  };
  const Row rows[] = {
      {"vornek-eq://app/index.html", 200, "text/html; charset=utf-8", "<html>home</html>", "page"},
      {"vornek-eq://app/", 200, "text/html; charset=utf-8", "<html>home</html>", "root is index"},
      {"vornek-eq://app", 200, "text/html; charset=utf-8", "<html>home</html>", "empty path"},
      {"vornek-eq://app/?x=1#frag", 200, "text/html; charset=utf-8", "<html>home</html>",
       "query and fragment ignored"},
      {"vornek-eq://app/app.mjs", 200, "application/javascript; charset=utf-8", "export {}",
       "module"},
      {"vornek-eq://app/css/main.css", 200, "text/css; charset=utf-8", "body{}", "subfolder"},
      {"vornek-eq://app/LOGO.PNG", 200, "image/png", "png-bytes", "extension lower-cased"},
      {"vornek-eq://app/Page.htm", 200, "application/octet-stream", "old", "htm is not html"},
      {"vornek-eq://app/notes", 200, "application/octet-stream", "plain", "no extension"},
      {"vornek-eq://app/a%20b.json", 200, "application/json", "{}", "percent-decoded"},
      {"vornek-eq://other/css/../index.html", 200, "text/html; charset=utf-8", "<html>home</html>",
       "dot-dot inside the root; host ignored"},
      {"vornek-eq://app//index.html", 200, "text/html; charset=utf-8", "<html>home</html>",
       "second slash stays below the root"},
      {"vornek-eq://app/logo.png", 404, nullptr, nullptr, "path keeps its case"},
      {"vornek-eq://app/missing.js", 404, nullptr, nullptr, "missing file"},
      {"vornek-eq://app/css", 404, nullptr, nullptr, "folder"},
      {"vornek-eq://app/css/", 404, nullptr, nullptr, "folder with slash"},
      {"vornek-eq://app/..", 404, nullptr, nullptr, "parent of the root"},
      {"vornek-eq://app/../outside.txt", 404, nullptr, nullptr, "escape by dot-dot"},
      {"vornek-eq://app/%2e%2e/outside.txt", 404, nullptr, nullptr, "escape, encoded dots"},
      {"vornek-eq://app/..%2Foutside.txt", 404, nullptr, nullptr, "escape, encoded slash"},
      {"vornek-eq://app/../web-private/secret.txt", 404, nullptr, nullptr,
       "sibling whose name starts with the root's"},
      {"vornek-eq://app/link.txt", 404, nullptr, nullptr, "symbolic link leading outside"},
      {"vornek-eq://app/notes-link", 200, "application/octet-stream", "plain",
       "symbolic link staying inside"},
      {"vornek-eq://app/index.html%00.png", 404, nullptr, nullptr, "encoded NUL"},
      {"vornek-eq://app/%zz", 404, nullptr, nullptr, "malformed escape"},
      {"vornek-eq://app/%4", 404, nullptr, nullptr, "truncated escape"},
      {"no scheme at all", 404, nullptr, nullptr, "not a URI"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    auto res = handler.serve(r.uri);
    // An ASSERT here ends the whole test at the first wrong status, because the checks below
    // depend on it: a 404 has no headers to index, and its row has null pointers where a type and
    // body would be.
    ASSERT_EQ(res.status, r.status) << r.uri;
    if (r.status == 200) {
      ASSERT_EQ(res.headers.size(), 3u);
      EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"Content-Type", r.type}));
      EXPECT_EQ(res.headers[1].first, "Content-Length");
      // Counted from the expected text, not from the received body: "body{}" needs "6".
      EXPECT_EQ(res.headers[1].second, std::to_string(std::string(r.body).size()));
      EXPECT_EQ(res.headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
      EXPECT_EQ(res.body, r.body);
    } else {
      EXPECT_TRUE(res.headers.empty());
      EXPECT_TRUE(res.body.empty());
    }
  }
}

// A FIFO in the web root has no writer: opening it for reading the ordinary way waits forever,
// on the main thread that serves the page.
TEST_F(SchemeHandlerTest, FifoIsNotFoundWithoutWaiting) {
  ASSERT_EQ(::mkfifo((root / "pipe.js").c_str(), 0600), 0);
  BundledWebSchemeHandler handler(root);
  // A separate thread, so that wait_for() can give up on a blocked open; a deferred call would run
  // only on get() and block the test itself.
  auto served =
      std::async(std::launch::async, [&] { return handler.serve("vornek-eq://app/pipe.js"); });
  // The limit only matters on failure; a prompt answer ends the wait at once. The future's
  // destructor waits for its thread, so a stuck open has to be released before the test returns.
  if (served.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the stuck open return so the test can end.
    int fd = ::open((root / "pipe.js").c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
    FAIL() << "serving a FIFO blocked";
  }
  EXPECT_EQ(served.get().status, 404);
}

TEST_F(SchemeHandlerTest, RootGivenWithTrailingSlashOrDots) {
  // "css/.." normalises to the root with a slash at the end, so both spellings depend on the
  // constructor stripping it. The second request shows that the sibling folder is still refused
  // with such a root.
  for (const fs::path& given : {fs::path(root.string() + "/"), root / "css" / ".."}) {
    BundledWebSchemeHandler handler(given);
    EXPECT_EQ(handler.serve("vornek-eq://app/").status, 200) << given;
    EXPECT_EQ(handler.serve("vornek-eq://app/../web-private/secret.txt").status, 404) << given;
  }
}

TEST_F(SchemeHandlerTest, ContentTypeTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.MJS", "application/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.woff2", "font/woff2"},
      {"a.json", "application/json"},
      {"a.woff", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) {
    // Only the name is looked at, so none of these files has to exist. "a.tar.gz" counts as "gz",
    // since the last dot decides.
    EXPECT_EQ(BundledWebSchemeHandler::contentType(name), type) << name;
  }
}

TEST_F(SchemeHandlerTest, WebRootChoice) {
  fs::path prefix = base / "prefix";
  fs::create_directories(prefix / "bin");
  fs::path installed = prefix / "share" / "vornek-eq" / "web";
  // The steps below change this one set of candidates and the folders on disk in turn, so each
  // expectation builds on the state left by the one before.
  WebRootCandidates c{std::nullopt, prefix / "bin", root, base / "cwd"};

  EXPECT_EQ(chooseWebRoot(c), root) << "source tree when nothing is installed";
  fs::create_directories(installed);
  EXPECT_EQ(chooseWebRoot(c), root) << "an installed folder without index.html is skipped";
  write(installed / "index.html", "installed");
  EXPECT_EQ(chooseWebRoot(c), installed) << "installed page wins";
  c.overrideRoot = base / "elsewhere";
  EXPECT_EQ(chooseWebRoot(c), base / "elsewhere") << "explicit override wins";
  c.overrideRoot.reset();
  // With the override gone and the installed page deleted, a source folder that does not exist
  // leaves the working directory's dist, which was never created either.
  fs::remove_all(prefix / "share");
  c.sourceWebDir = base / "no-such-tree";
  EXPECT_EQ(chooseWebRoot(c), base / "cwd" / "dist") << "last resort, not checked";
}

}  // namespace
}  // namespace vornek
