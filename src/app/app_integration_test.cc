// The real program under a display: it starts on the simulated devices, loads a test page
// through the "vornek-eq" scheme, the page posts messages, the native side pushes back, and the
// program quits through its shutdown sequence with status 0. The page reports what it saw by
// posting a "jsError" whose text the diagnostics line then carries.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="probe.js"></script></head>
<body>probe</body></html>
)";

// Says it is ready, waits for the initial synchronisation and some telemetry, then asks for the
// tap status itself and reports once that answer arrived.
const char* kProbeJs = R"(
var tapCalls = 0, telemetry = 0, fullscreen = null, companion = null, asked = false;
window.__vornekNativeTelemetry = function(t) { telemetry++; };
window.__vornekNativeFullscreen = function(f) { fullscreen = f; };
window.__vornekNativeCompanionStatus = function(c) { companion = c; };
window.__vornekNativeTapStatus = function(s) {
  tapCalls++;
  if (tapCalls === 2) {
    var n = window.__VORNEK_NATIVE__;
    // Short: the summary keeps only the first 120 characters.
    n.send({type: 'jsError', message: 'probe ok tap=' + tapCalls + ' run=' + s.running +
        ' outs=' + s.availableOutputs.length + ' tel=' + (telemetry > 0) +
        ' fs=' + fullscreen + ' tv=' + (companion && companion.count) +
        ' plat=' + n.platform + ' ver=' + typeof n.version});
  }
};
// Every handler is in place: the program may send its state now.
window.__VORNEK_NATIVE__.send({type: 'pageReady'});
window.__VORNEK_NATIVE__.send({type: 'setTilt', tiltDb: 2});
(function waitForSync() {
  if (tapCalls >= 1 && telemetry > 0 && !asked) {
    asked = true;
    window.__VORNEK_NATIVE__.send({type: 'getTapStatus'});
  } else if (!asked) {
    setTimeout(waitForSync, 50);
  }
})();
)";

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AppIntegration, DemoLoadsPageRoundTripsAndQuitsCleanly) {
  const char* bin = getenv("VORNEK_APP_BIN");
  ASSERT_NE(bin, nullptr);
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY (scripts/test-services starts Xvfb)";

  const vornek::testkit::TempFolder folder("app-it");
  const fs::path base = folder.path;
  fs::path web = base / "web", config = base / "config", runtime = base / "runtime";
  fs::create_directories(web);
  fs::create_directories(config / "vornek-eq");
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  std::ofstream(web / "index.html") << kIndexHtml;
  std::ofstream(web / "probe.js") << kProbeJs;
  std::ofstream(config / "vornek-eq" / "defaults.json") << R"({"vornek.diagnostics": true})";

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VORNEK_EQ_WEB_ROOT", web.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("HOME", base.c_str(), 1);
    // Xvfb has no GPU; and containers often forbid the user namespaces WebKit sandboxes with.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    execl(bin, bin, "--demo", static_cast<char*>(nullptr));
    _exit(127);
  }

  fs::path diag = runtime / "vornek-eq-diag.txt";
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  bool exitedEarly = false;
  while (std::chrono::steady_clock::now() < deadline) {
    line = readAll(diag);
    if (line.find("lastMsg=jsError:probe ok") != std::string::npos) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exitedEarly = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(exitedEarly) << "the program exited before the page answered";
  EXPECT_NE(line.find("lastMsg=jsError:probe ok tap=2 run=true outs=3 tel=true fs=false tv=0 "
                      "plat=macos-native-tap ver=string "),
            std::string::npos)
      << line;

  const std::optional<int> quit = vornek::testkit::terminateWithin(pid, 20s);
  if (!quit) FAIL() << "the program did not quit within 20 s";
  const int status = *quit;
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
