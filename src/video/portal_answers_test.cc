// How the portal window source reads the portal's answers it cannot get from a real desktop
// without a user at the dialog: a ScreenCast portal of our own on a private bus (dbus-daemon)
// answers each request as the table says.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/main_loop.h"
#include "video/portal_window_source.h"
#include "video/video_stream_server.h"
#include "video/window_selection.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;

// GLib checks incoming calls against this description before onMethod runs. Each method's last
// input is the a{sv} options dictionary, which onMethod relies on to find the options without
// knowing the method.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
</node>)";

// A portal whose Start answers `startResponse` (0 success, 1 cancelled by the user, 2 other).
// It records the options SelectSources was given.
class FakePortal {
 public:
  // Starts the portal's own thread and waits until it has tried to connect, register its object
  // and take the portal name. Without the wait a test could ask for the portal before it is on the
  // bus.
  FakePortal(const std::string& address, guint32 startResponse) : startResponse(startResponse) {
    context = g_main_context_new();
    GMainContext* ctx = context;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread = std::thread([this, address, ctx, &m, &cv, &ready] {
      // GLib delivers an object's calls to the context that is the thread's default at
      // registration, so this must come before the object is registered for the loop below to
      // serve it.
      g_main_context_push_thread_default(ctx);
      connection = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (connection) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {onMethod, onProperty, nullptr, {}};
        // Registered before the name is requested, so whoever sees the name owned also finds the
        // object. The registration keeps its own reference to the interface description, so the
        // node can be released right after.
        g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* r = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      {
        std::lock_guard<std::mutex> g(m);
        ready = true;
      }
      cv.notify_all();
      while (!quit) g_main_context_iteration(ctx, TRUE);
      if (connection) g_object_unref(connection);
      g_main_context_pop_thread_default(ctx);
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return ready; });
  }
  // The flag is set before the wakeup: the loop sleeps inside a blocking iteration, and a wakeup
  // that came first could let it go back to sleep without seeing the flag. The context is released
  // only after the thread has ended.
  ~FakePortal() {
    quit = true;
    g_main_context_wakeup(context);
    thread.join();
    g_main_context_unref(context);
  }

  // Called from the test's thread while the portal's thread may be writing, hence the lock and the
  // returned copy.
  std::string selectedOptions() {
    std::lock_guard<std::mutex> g(lock);
    return selectSourcesOptions;
  }

 private:
  // Runs on the portal's thread. As in the real portal protocol, a call returns only a request
  // path, and the outcome follows as a Response signal on that path.
  static void onMethod(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    // The lookup borrows the string from the options, so the token must be used before they are
    // released. It stays "none" when the caller sent no token.
    const char* token = "none";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The caller can work out the same path in advance: sender ":1.42" with token "abc" gives a
    // request path ending in "/1_42/abc".
    std::string senderPart = std::string(sender).substr(1);
    for (char& ch : senderPart) ch = ch == '.' ? '_' : ch;
    std::string request = "/org/freedesktop/portal/desktop/request/" + senderPart + "/" + token;
    guint32 response = 0;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (std::string(method) == "CreateSession") {
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string("/org/freedesktop/portal/desktop/session/a/b"));
    } else if (std::string(method) == "SelectSources") {
      gchar* printed = g_variant_print(options, FALSE);
      std::lock_guard<std::mutex> g(self->lock);
      self->selectSourcesOptions = printed;
      g_free(printed);
    } else if (std::string(method) == "Start") {
      // Only Start takes the configured answer; the earlier steps report 0, so the exchange gets
      // as far as Start.
      response = self->startResponse;
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    // Sent to the caller alone. Building the signal's value also consumes the results builder, so
    // it needs no separate cleanup; for Start the dictionary is empty.
    g_dbus_connection_emit_signal(c, sender, request.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", response, &results),
                                  nullptr);
  }

  // Version 4 is the ScreenCast version that brought restore tokens. The other property, the
  // cursor modes, is a bit set in which 3 means the first two modes.
  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer) {
    return g_variant_new_uint32(std::string(name) == "version" ? 4 : 3);
  }

  const guint32 startResponse;
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;  // the portal thread's
  std::thread thread;
  // Written by the destroying thread and read by the portal's loop, so it is atomic.
  std::atomic<bool> quit{false};
  std::mutex lock;
  std::string selectSourcesOptions;  // guarded by lock
};

class PortalAnswersTest : public ::testing::Test {
 protected:
  // Starts a private bus for each test and keeps its address and process id. The test is skipped
  // when the bus configuration cannot be prepared or the daemon prints no address.
  void SetUp() override {
    // The standard session bus without its service folders: the machine's own portal must not
    // be started on demand on this bus.
    config = std::filesystem::temp_directory_path() /
             ("vornek-portal-answers-" + std::to_string(::getpid()) + ".conf");
    if (std::system(("sed '/standard_session_servicedirs/d' /usr/share/dbus-1/session.conf >" +
                     config.string() + " 2>/dev/null")
                        .c_str()) != 0) {
      GTEST_SKIP() << "needs dbus-daemon";
    }
    // With --fork the started command exits once the daemon runs in the background, so pclose does
    // not wait for the bus to end. The printed process id is then the only handle for stopping it.
    FILE* p = ::popen(("dbus-daemon --config-file=" + config.string() +
                       " --address=unix:tmpdir=/tmp --fork --print-address=1 --print-pid=1 "
                       "2>/dev/null")
                          .c_str(),
                      "r");
    char line[512];
    if (p && std::fgets(line, sizeof line, p)) {
      address = line;
      // Cuts the newline that fgets keeps. For a line holding nothing else the search gives npos,
      // npos + 1 wraps to 0, and the address becomes empty, which leads to the skip below.
      address.erase(address.find_last_not_of("\n") + 1);
      if (std::fgets(line, sizeof line, p)) busPid = std::atoi(line);
    }
    if (p) ::pclose(p);
    if (address.empty()) GTEST_SKIP() << "needs dbus-daemon";
  }
  // Also runs after a skip in SetUp, when there may be no server and no bus. The process id must
  // be positive, because kill treats 0 and -1 as whole groups of processes.
  void TearDown() override {
    if (server) server->stop();
    if (busPid > 0) ::kill(busPid, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove(config, ignored);
  }

  // Shares through the source until the status carries an error; the error.
  std::string errorOfSharing(std::shared_ptr<video::PortalWindowSource> source) {
    VideoStreamServer::Options o;
    o.advertise = false;
    server = VideoStreamServer::create(loop, std::move(source), o);
    server->start();
    server->setSource("window");
    // The status is polled while the loop is pumped on this thread, for ten seconds at most. A
    // timeout returns a text that the comparing tests report as a mismatch.
    if (!loop.runUntil([&] { return server->currentStatus().error.has_value(); }, 10s)) {
      return "(no error)";
    }
    EXPECT_FALSE(server->currentStatus().isCapturing);
    return *server->currentStatus().error;
  }

  // Points the source at the private bus, so the desktop's own session bus is not used.
  std::shared_ptr<video::PortalWindowSource> source(std::string token = "") {
    video::PortalWindowSource::Options o;
    o.busAddress = address;
    o.restoreToken = std::move(token);
    return std::make_shared<video::PortalWindowSource>(o);
  }

  // Declared before the server, which is created on it: members are destroyed in reverse order, so
  // the fixture lets go of the server first.
  PumpableMainLoop loop;
  std::shared_ptr<VideoStreamServer> server;
  std::string address;
  pid_t busPid = -1;
  std::filesystem::path config;
};

TEST_F(PortalAnswersTest, EachAnswerOfTheDialogGivesItsStatus) {
  struct Case {
    const char* why;
    guint32 startResponse;
    std::string error;
  };
  const Case cases[] = {
      {"the user cancelled the dialog", 1,
       video::captureStoppedMessage(video::PortalWindowSource::kCancelled)},
      {"the desktop refused", 2,
       video::captureStoppedMessage("the desktop refused to share the window (Start)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakePortal portal(address, c.startResponse);
    EXPECT_EQ(errorOfSharing(source()), c.error);
    // Each row needs a fresh server and portal. The server is stopped and dropped here while the
    // row's portal still runs, as the portal is destroyed at the end of the loop body.
    server->stop();
    server.reset();
  }
}

// Answer 1 makes Start fail, so sharing ends with an error soon instead of waiting out the time
// limit. The options were recorded earlier, at SelectSources, so the failure does not affect them.
TEST_F(PortalAnswersTest, AsksForOneWindowRememberedWithTheStoredToken) {
  FakePortal portal(address, 1);
  errorOfSharing(source("1c0ffee0-0000-4000-8000-000000000001"));
  std::string options = portal.selectedOptions();
  // The printed text keeps "uint32" because GLib annotates values boxed in a variant even when
  // annotations are turned off for the outer value.
  EXPECT_NE(options.find("'types': <uint32 2>"), std::string::npos) << options;
  EXPECT_NE(options.find("'multiple': <false>"), std::string::npos) << options;
  EXPECT_NE(options.find("'persist_mode': <uint32 2>"), std::string::npos) << options;
  EXPECT_NE(options.find("'restore_token': <'1c0ffee0-0000-4000-8000-000000000001'>"),
            std::string::npos)
      << options;
}

// No fake portal is created, and the bus configuration has no service folders from which one could
// be started on demand.
TEST_F(PortalAnswersTest, NoPortalOnTheBus) {
  EXPECT_EQ(errorOfSharing(source()),
            video::captureStoppedMessage(video::PortalWindowSource::kNoPortal));
}

}  // namespace
}  // namespace vornek
