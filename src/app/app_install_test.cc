// The installed program: `cmake --install` into a fresh prefix, then the program from there
// answers --version and, started without any hint where its page lives, loads the page from the
// installed web files (the page reports its first drawn frame on stderr when asked to with
// VORNEK_EQ_PAGE_TIMING). The desktop entry, icon and metainfo land where desktops look.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `program args` through the shell and returns what it wrote to stdout.
std::string run(const fs::path& program, const char* args) {
  std::ostringstream command;
  command << '\'' << program.string() << "' " << args;
  std::ostringstream out;
  FILE* pipe = popen(command.str().c_str(), "r");
  if (!pipe) return {};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.write(buf, static_cast<std::streamsize>(n));
  pclose(pipe);
  return out.str();
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cmake = getenv("VORNEK_CMAKE");
    const char* tree = getenv("VORNEK_BUILD_TREE");
    ASSERT_NE(cmake, nullptr);
    ASSERT_NE(tree, nullptr);
    prefix = base / "prefix";
    std::string command = std::string(cmake) + " --install '" + tree + "' --prefix '" +
                          prefix.string() + "' >'" + (base / "install.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readAll(base / "install.log");
  }
  const vornek::testkit::TempFolder folder{"install"};
  const fs::path base = folder.path;
  fs::path prefix;
};

TEST_F(InstallTest, PutsProgramPageAndDesktopFilesUnderThePrefix) {
  for (const char* file : {"bin/vornek-eq", "libexec/vornek-eq/vornek-eq", "bin/vornek-eq-render",
                           "share/vornek-eq/web/index.html", "share/vornek-eq/web/js/main.js",
                           "share/applications/io.vornek.Eq.desktop",
                           "share/icons/hicolor/scalable/apps/io.vornek.Eq.svg",
                           "share/metainfo/io.vornek.Eq.metainfo.xml"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  std::string entry = readAll(prefix / "share/applications/io.vornek.Eq.desktop");
  EXPECT_NE(entry.find("\nExec=vornek-eq\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=io.vornek.Eq\n"), std::string::npos);
  EXPECT_EQ(run(prefix / "bin/vornek-eq", "--version").rfind("vornek-eq ", 0), 0u);
  EXPECT_NE(run(prefix / "bin/vornek-eq-render", "--help 2>&1").find("Usage"), std::string::npos);
}

TEST_F(InstallTest, InstalledProgramServesItsInstalledPage) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY (scripts/test-services starts Xvfb)";
  fs::path runtime = base / "runtime", log = base / "stderr.txt";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  fs::path bin = prefix / "bin/vornek-eq";
  // Marks the installed copy, so that a page served from anywhere else (the source tree the
  // build knows of) does not pass.
  std::ofstream(prefix / "share/vornek-eq/web/js/main.js", std::ios::app)
      << "\nimport { reportTiming as markInstalled } from './bridge.js';\n"
         "markInstalled('installed-copy');\n";

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Started from elsewhere, with no override: only the program's own location leads to the
    // page.
    unsetenv("VORNEK_EQ_WEB_ROOT");
    if (chdir(base.c_str()) != 0) _exit(126);
    setenv("VORNEK_EQ_PAGE_TIMING", "1", 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("HOME", base.c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (!freopen(log.c_str(), "w", stderr)) _exit(125);
    execl(bin.c_str(), bin.c_str(), "--demo", static_cast<char*>(nullptr));
    _exit(127);
  }

  bool drawn = false, exitedEarly = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string seen = readAll(log);
    if (seen.find("page: installed-copy") != std::string::npos &&
        seen.find("page: eqDrawn") != std::string::npos) {
      drawn = true;
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exitedEarly = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!exitedEarly) {
    // A program killed after the time-out fails here too: its status is no clean exit.
    const int status = vornek::testkit::terminateWithin(pid, 20s).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_FALSE(exitedEarly) << readAll(log);
  EXPECT_TRUE(drawn) << "the installed page never drew its graph:\n" << readAll(log);
}

}  // namespace
