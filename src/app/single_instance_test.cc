// SingleInstance on a private session bus of its own (dbus-daemon), so that neither the user's
// session nor another test's program can own the name meanwhile.

#include "app/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vornek {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FILE* out = popen(
        "dbus-daemon --session --fork --print-address=1 --print-pid=1 "
        "--address=unix:tmpdir=/tmp 2>/dev/null",
        "r");
    ASSERT_NE(out, nullptr);
    char line[512] = {};
    if (fgets(line, sizeof line, out)) address = line;
    if (fgets(line, sizeof line, out)) daemon = pid_t(std::atol(line));
    pclose(out);
    while (!address.empty() && (address.back() == '\n')) address.pop_back();
    if (address.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  }

  void TearDown() override {
    if (daemon > 0) kill(daemon, SIGTERM);
  }

  // A connection of its own, as another process would have.
  GDBusConnection* connect() {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    connections.push_back(c);
    return c;
  }

  // Runs the main context (where the primary answers) until `done` or the timeout.
  static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  std::string address;
  pid_t daemon = -1;
  std::vector<GDBusConnection*> connections;

 public:
  ~SingleInstanceTest() override {
    for (GDBusConnection* c : connections) g_object_unref(c);
  }
};

TEST_F(SingleInstanceTest, LaterStartHandsItsCommandLineToTheFirst) {
  auto first = SingleInstance::claim(connect());
  ASSERT_EQ(first->role(), SingleInstance::Role::primary);
  std::vector<std::vector<std::string>> received;
  first->setHandler([&](const std::vector<std::string>& args) { received.push_back(args); });

  auto second = SingleInstance::claim(connect());
  ASSERT_EQ(second->role(), SingleInstance::Role::secondary);
  // The forward blocks like the exiting program does; the primary answers on the main context.
  auto forwarded = std::async(std::launch::async, [&] {
    return second->forward({"--audio", "pulse", "caf\xc3\xa9", "\xff not UTF-8"});
  });
  ASSERT_TRUE(pumpUntil([&] { return !received.empty(); }, 5s));
  EXPECT_TRUE(forwarded.get());
  std::vector<std::string> expected = {"--audio", "pulse", "caf\xc3\xa9"};
  EXPECT_EQ(received[0], expected) << "arguments that are not UTF-8 are left out, not fatal";
  EXPECT_FALSE(first->forward({})) << "a primary has nobody to forward to";
}

TEST_F(SingleInstanceTest, NameIsFreeAgainOnceTheOwnerIsGone) {
  GDBusConnection* firstBus = connect();
  auto first = SingleInstance::claim(firstBus);
  ASSERT_EQ(first->role(), SingleInstance::Role::primary);
  // A killed owner's connection simply closes.
  g_dbus_connection_close_sync(firstBus, nullptr, nullptr);
  auto next = SingleInstance::claim(connect());
  EXPECT_EQ(next->role(), SingleInstance::Role::primary);
  // A secondary whose primary vanished before it could forward is told so.
  auto stale = SingleInstance::claim(connect());
  ASSERT_EQ(stale->role(), SingleInstance::Role::secondary);
  next.reset();  // a clean end releases the name
  EXPECT_FALSE(stale->forward({"--audio", "pulse"}, 1s));
  EXPECT_EQ(SingleInstance::claim(connect())->role(), SingleInstance::Role::primary);
}

// The launcher's way: no name claimed, one call, and an answer for each kind of owner.
TEST_F(SingleInstanceTest, HandoverWithoutClaimingTheName) {
  using Handover = SingleInstance::Handover;
  GDBusConnection* launcher = connect();
  EXPECT_EQ(SingleInstance::forwardToRunning({"--background"}, launcher), Handover::noInstance)
      << "nobody runs: the program starts";

  auto running = SingleInstance::claim(connect());
  ASSERT_EQ(running->role(), SingleInstance::Role::primary);
  std::vector<std::vector<std::string>> received;
  running->setHandler([&](const std::vector<std::string>& args) { received.push_back(args); });
  auto handed = std::async(std::launch::async, [&] {
    return SingleInstance::forwardToRunning({"--background"}, launcher);
  });
  ASSERT_TRUE(pumpUntil([&] { return !received.empty(); }, 5s));
  EXPECT_EQ(handed.get(), Handover::forwarded);
  EXPECT_EQ(received[0], std::vector<std::string>{"--background"});

  // The owner's main context is not running (nothing pumps it here): a stuck instance.
  EXPECT_EQ(SingleInstance::forwardToRunning({}, launcher, SingleInstance::kBusName, 300ms),
            Handover::notAnswering);
  // Its late handling still finds the instance alive.
  pumpUntil([&] { return received.size() == 2; }, 5s);
}

TEST(SingleInstance, NoSessionBusRunsAlone) {
  const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vornek-bus", 1);
  auto alone = SingleInstance::claim();
  EXPECT_EQ(alone->role(), SingleInstance::Role::alone);
  EXPECT_FALSE(alone->forward({}));
  EXPECT_EQ(SingleInstance::forwardToRunning({}), SingleInstance::Handover::noInstance);
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
}

// The program itself: a later real start hands over and exits 0 at once (no display needed);
// the simulated audio system is never handed over, it goes on to open its own window (here,
// with no display, it stops there).
TEST_F(SingleInstanceTest, ProgramHandsOverOnlyRealStarts) {
  const char* bin = getenv("VORNEK_APP_BIN");
  if (!bin) GTEST_SKIP() << "the program is not built (VORNEK_BUILD_APP)";
  auto running = SingleInstance::claim(connect());
  ASSERT_EQ(running->role(), SingleInstance::Role::primary);
  std::vector<std::vector<std::string>> received;
  running->setHandler([&](const std::vector<std::string>& args) { received.push_back(args); });

  struct Case {
    std::vector<std::string> args;
    int status;
    bool handedOver;
    std::vector<std::string> forwarded;  // when not the arguments themselves
  };
  // The launcher hands the plain starts over itself; GTK's options take the program's path
  // (it strips them, then hands the rest over).
  for (const Case& c : {Case{{"--audio", "pulse"}, 0, true, {}}, Case{{}, 0, true, {}},
                        Case{{"--display", ":99", "--background"}, 0, true, {"--background"}},
                        Case{{"--demo"}, 1, false, {}}, Case{{"--audio", "sim"}, 1, false, {}}}) {
    received.clear();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      std::vector<char*> argv = {const_cast<char*>(bin)};
      for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin, argv.data());
      _exit(127);
    }
    int status = -1;
    bool exited = false;
    ASSERT_TRUE(
        pumpUntil([&] { return exited || (exited = waitpid(pid, &status, WNOHANG) == pid); }, 20s));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args.size();
    EXPECT_EQ(received.size(), c.handedOver ? 1u : 0u) << c.args.size();
    if (c.handedOver && !received.empty()) {
      EXPECT_EQ(received[0], c.forwarded.empty() ? c.args : c.forwarded);
    }
  }
}

}  // namespace
}  // namespace vornek
