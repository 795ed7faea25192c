/*
 * Shares one desktop window by way of the screen sharing portal and PipeWire and hands its frames
 * to callbacks. Each capture has a thread that opens a portal session over D-Bus, connects a
 * stream to the node the portal names, paces and converts frames until a stop or a failure, then
 * closes the stream before the session. PipeWire's callbacks run on a second thread, where they
 * note the format and hold the newest buffer for the capture thread to convert under the loop's
 * lock. The source and its captures share one locked record of the chosen window, and a capture
 * updates it only while its own window number is still the current one.
 */
#include "video/portal_window_source.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "video/frame_convert.h"
#include "video/portal_dbus.h"
#include "video/video_text.h"
#include "video/window_selection.h"

namespace vornek::video {

using namespace portal;

namespace {

constexpr uint32_t kPersistUntilRevoked = 2;
// Serves both as the bit tested in AvailableCursorModes and as the value sent for cursor_mode.
constexpr uint32_t kCursorEmbedded = 2;
// Shown in the list until the desktop has told us the window's size.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;

// Must cover the same six formats that openStream offers. Any other format gives no layout, and
// takeHeldFrame then converts nothing.
std::optional<PixelLayout> layoutOf(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return PixelLayout::BGRx;
    case SPA_VIDEO_FORMAT_RGBx:
      return PixelLayout::RGBx;
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelLayout::BGRA;
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelLayout::RGBA;
    case SPA_VIDEO_FORMAT_xRGB:
      return PixelLayout::xRGB;
    case SPA_VIDEO_FORMAT_xBGR:
      return PixelLayout::xBGR;
    default:
      return std::nullopt;
  }
}

}  // namespace

// What the source and its captures share: the window chosen and its token.
struct PortalWindowSource::Shared {
  // Filled before the first capture exists and not changed afterwards, so capture threads read it
  // without the lock.
  Options options;
  std::mutex lock;
  // Goes up with each forgetChoice. A capture keeps the number it started with and compares it
  // before each write here, so a late result for window 1 cannot overwrite the record of window 2.
  uint32_t number = 1;               // guarded by lock
  std::string restoreToken;          // guarded by lock
  // Empty until a capture has found the title in the desktop's permission store.
  std::optional<std::string> title;  // guarded by lock
  int width = kDefaultWidth;         // guarded by lock
  int height = kDefaultHeight;       // guarded by lock

  // A token for a choice that was since forgotten is neither stored nor reported: if a capture
  // started as number 1 and forgetChoice made it 2, storing its token would bring the old window
  // back.
  void storeToken(uint32_t forNumber, const std::string& token) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (forNumber != number) return;  // a newer choice was asked for meanwhile
      restoreToken = token;
    }
    // Called after the lock is released, so the callback can call back into the source without a
    // deadlock.
    if (options.onRestoreToken) options.onRestoreToken(token);
  }
};

namespace {

class PortalCapture : public CaptureStream {
 public:
  PortalCapture(std::shared_ptr<PortalWindowSource::Shared> shared, uint32_t number,
                std::string restoreToken, WindowSource::CaptureConfig config,
                WindowSource::Callbacks callbacks)
      : shared(std::move(shared)),
        number(number),
        restoreToken(std::move(restoreToken)),
        config(config),
        callbacks(std::move(callbacks)) {
    context = g_main_context_new();
    // Started in the constructor's body, when every member is initialised, including those
    // declared after the thread: run() uses them at once. The context has to exist by then too.
    thread = std::thread([this] { run(); });
  }

  ~PortalCapture() override {
    // The thread must be joined before the context is released and the members go, since it uses
    // both until its last line.
    stop();
    g_main_context_unref(context);
  }

  // Wakes the capture thread from either place it can wait, the condition variable in
  // deliverFrames or the GLib context in await, and blocks until it has cleaned up. A D-Bus call
  // in progress is not interrupted, so this can last until that call's timeout. Must not be called
  // from a capture callback: those run on the very thread that is joined here.
  void stop() override {
    {
      std::lock_guard<std::mutex> g(wakeLock);
      quit = true;
    }
    wake.notify_all();
    g_main_context_wakeup(context);
    if (thread.joinable()) thread.join();
  }

 private:
  // --- The capture thread -------------------------------------------------------------------

  void run() {
    // Linux allows 15 characters here; a longer name is refused.
    pthread_setname_np(pthread_self(), "vornek-portal");
    // GDBus delivers signals to the context that was the thread's default when they were
    // subscribed, so this has to come before the connection is made.
    g_main_context_push_thread_default(context);
    // Each step runs only if the one before gave an empty reason. Both close steps run in every
    // case and cope with a setup that ended halfway.
    std::string why = openSession();
    if (why.empty()) why = openStream();
    if (why.empty()) why = deliverFrames();
    closeStream();
    closeSession();
    g_main_context_pop_thread_default(context);
    // A stop that was asked for is not reported; onStopped is for captures that end by themselves.
    if (stopping()) return;
    if (!why.empty() && callbacks.onStopped) callbacks.onStopped(why);
  }

  bool stopping() {
    std::lock_guard<std::mutex> g(wakeLock);
    return quit;
  }

  // Called from PipeWire's thread as well as from the capture thread. One loss often sets off
  // several errors, so the first reason is kept. A failure recorded while the stream is still
  // being opened is found by the first wait in deliverFrames.
  void fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> g(wakeLock);
      if (failure.empty()) failure = why;
    }
    wake.notify_all();
    g_main_context_wakeup(context);
  }

  std::string failureReason() {
    std::lock_guard<std::mutex> g(wakeLock);
    return failure;
  }

  // --- Portal -------------------------------------------------------------------------------

  // The request object a call will answer on, subscribed before the call so a fast answer is
  // not missed.
  struct Request {
    PortalCapture* owner = nullptr;
    std::string path;
    // Zero means not subscribed.
    guint subscription = 0;
    bool answered = false;
    guint32 response = 2;
    VariantRef results;
  };

  static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    // Runs inside await's context iteration, on the capture thread, so the request needs no lock.
    // Signals with another signature are ignored.
    auto* request = static_cast<Request*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &request->response, &results);
    request->results.reset(results);
    request->answered = true;
  }

  // Counts up so that no two objects of this connection share a path: CreateSession uses vornek1
  // for its request and vornek2 for the session, SelectSources then vornek3 and Start vornek4.
  std::string newToken() { return "vornek" + std::to_string(++tokenCounter); }

  void subscribe(Request& request, const std::string& token) {
    request.owner = this;
    // The portal builds the same path from the caller's bus name and the handle_token option,
    // which is what makes it possible to subscribe before the call.
    request.path = std::string(kPortalPath) + "/request/" + senderPart + "/" + token;
    // No match rule is registered with the bus, so this relies on the answer being addressed to
    // this connection.
    request.subscription = g_dbus_connection_signal_subscribe(
        bus.get(), kPortalName, "org.freedesktop.portal.Request", "Response", request.path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, onResponse, &request, nullptr);
  }

  void unsubscribe(Request& request) {
    if (request.subscription) g_dbus_connection_signal_unsubscribe(bus.get(), request.subscription);
    request.subscription = 0;
  }

  // Waits for the answer; false when the capture is stopped meanwhile (the open dialog is then
  // withdrawn with the request).
  bool await(Request& request) {
    while (!request.answered && !stopping()) g_main_context_iteration(context, TRUE);
    if (request.answered) return true;
    // The result is ignored, and the one-second limit keeps a portal that does not answer from
    // holding up stop() for long.
    g_dbus_connection_call_sync(bus.get(), kPortalName, request.path.c_str(),
                                "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    return false;
  }

  // Calls a ScreenCast method that answers through a request; the reason on failure.
  std::string callWithRequest(const char* method, GVariant* parameters, const std::string& token,
                              Request& request) {
    // The token must be the one given as handle_token in the parameters, or the answer arrives on
    // a path nobody listens to. The call's direct reply, limited to five seconds, says only that
    // the request was taken; the outcome comes later through await.
    subscribe(request, token);
    ErrorHolder e;
    VariantRef reply(g_dbus_connection_call_sync(bus.get(), kPortalName, kPortalPath, kScreenCast,
                                                 method, parameters, G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.error));
    std::string why;
    if (!reply) {
      why = e.isServiceMissing() ? PortalWindowSource::kNoPortal
                                 : std::string("the screen sharing portal failed: ") +
                                       repairUtf8(e.error ? e.error->message : "no answer");
    } else if (!await(request)) {
      // await fails only on a stop, and run() then drops this reason.
      why = "stopped";
    } else if (request.response == 1) {
      why = PortalWindowSource::kCancelled;
    } else if (request.response != 0) {
      // Response 0 is success and 1 the user's cancel; anything else ends here. A response of 2 to
      // Start gives "the desktop refused to share the window (Start)".
      why = std::string("the desktop refused to share the window (") + method + ")";
    }
    // Needed on success and failure alike: the subscription holds the address of a Request on the
    // caller's stack, which is gone soon after.
    unsubscribe(request);
    return why;
  }

  // Gives nothing if the call fails or the value is not a uint32. The reply is a tuple holding a
  // variant, hence the two steps to unwrap it.
  std::optional<uint32_t> portalProperty(const char* name) {
    VariantRef reply(g_dbus_connection_call_sync(
        bus.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr));
    if (!reply) return std::nullopt;
    VariantRef value(g_variant_get_child_value(reply.get(), 0));
    VariantRef inner(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(inner.get());
  }

  static void onSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant*, gpointer data) {
    auto* self = static_cast<PortalCapture*>(data);
    // Keeps closeSession from closing a session that is already gone. This runs when the capture
    // thread iterates its context, so the flag needs no lock.
    self->sessionOpen = false;
    self->fail(PortalWindowSource::kSessionClosed);
  }

  // Returns an empty string once node and pipewireFd are set, otherwise the reason. What was
  // opened before a failure is left for closeSession to undo.
  std::string openSession() {
    const std::string& configured = shared->options.busAddress;
    ErrorHolder e;
    std::string address = configured;
    if (address.empty()) {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e.error);
      if (!found) return PortalWindowSource::kNoPortal;
      address = found;
      g_free(found);
    }
    // A connection of our own: the portal ends the sessions of a peer that goes away, so a
    // crash leaves no sharing behind, and our signal callbacks run on this thread's context.
    bus.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e.error));
    if (!bus) return PortalWindowSource::kNoPortal;
    // With this on, GLib would end the whole process when the bus connection drops.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    std::string unique = g_dbus_connection_get_unique_name(bus.get());
    // A unique name of ":1.42" becomes "1_42", the form in which the portal puts the caller into
    // request paths.
    senderPart = unique.substr(unique.starts_with(':') ? 1 : 0);
    std::replace(senderPart.begin(), senderPart.end(), '.', '_');

    // Doubles as the test for a portal on this bus: without an answer there is nothing to talk to.
    auto version = portalProperty("version");
    if (!version) return PortalWindowSource::kNoPortal;

    // CreateSession.
    {
      Request request;
      std::string token = newToken();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "session_handle_token",
                            g_variant_new_string(newToken().c_str()));
      auto why =
          callWithRequest("CreateSession", g_variant_new("(a{sv})", &options), token, request);
      if (!why.empty()) return why;
      const char* handle = nullptr;
      if (!request.results ||
          !g_variant_lookup(request.results.get(), "session_handle", "&s", &handle)) {
        return "the screen sharing portal gave no session";
      }
      // The handle points into the request's results, so it is copied before they go out of scope.
      sessionPath = handle;
      // From here on closeSession has to end the session.
      sessionOpen = true;
      closedSubscription = g_dbus_connection_signal_subscribe(
          bus.get(), kPortalName, "org.freedesktop.portal.Session", "Closed", sessionPath.c_str(),
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSessionClosed, this, nullptr);
    }

    // SelectSources: one window; remembered until revoked, so the token can share it again.
    {
      Request request;
      std::string token = newToken();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceWindow));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
      auto cursorModes = portalProperty("AvailableCursorModes");
      // The property is a set of bits: 7 contains 2, so the key is sent, while 1 does not, and the
      // portal's default applies. An unreadable property also leaves the key out.
      if (cursorModes && (*cursorModes & kCursorEmbedded)) {
        g_variant_builder_add(&options, "{sv}", "cursor_mode",
                              g_variant_new_uint32(kCursorEmbedded));
      }
      // Restoring came with version 4 of the interface; older portals reject the keys.
      if (*version >= 4) {
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(kPersistUntilRevoked));
        // The token is empty before the first choice and after forgetChoice; the key is then left
        // out and the desktop asks the user.
        if (!restoreToken.empty()) {
          g_variant_builder_add(&options, "{sv}", "restore_token",
                                g_variant_new_string(restoreToken.c_str()));
        }
      }
      auto why =
          callWithRequest("SelectSources", g_variant_new("(oa{sv})", sessionPath.c_str(), &options),
                          token, request);
      if (!why.empty()) return why;
    }

    // Start: the desktop's dialog, unless the token still names a window it finds.
    {
      Request request;
      std::string token = newToken();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      auto why = callWithRequest(
          "Start", g_variant_new("(osa{sv})", sessionPath.c_str(), "", &options), token, request);
      if (!why.empty()) return why;
      GVariant* streams = request.results ? g_variant_lookup_value(request.results.get(), "streams",
                                                                   G_VARIANT_TYPE("a(ua{sv})"))
                                          : nullptr;
      VariantRef streamsRef(streams);
      // Has to be tested before child 0 is taken, as GLib does not allow an index outside the
      // array.
      if (!streams || g_variant_n_children(streams) == 0) return "no window was shared";
      VariantRef first(g_variant_get_child_value(streams, 0));
      GVariant* properties = nullptr;
      // Sets node, the PipeWire node that openStream connects to.
      g_variant_get(first.get(), "(u@a{sv})", &node, &properties);
      VariantRef propertiesRef(properties);
      gint32 w = 0, h = 0;
      // The size is optional. Without it, or with a zero or negative side, the recorded size stays
      // until takeHeldFrame learns the real one from a buffer.
      if (g_variant_lookup(properties, "size", "(ii)", &w, &h) && w > 0 && h > 0) {
        std::lock_guard<std::mutex> g(shared->lock);
        if (shared->number == number) {
          shared->width = w;
          shared->height = h;
        }
      }
      const char* newRestoreToken = nullptr;
      if (g_variant_lookup(request.results.get(), "restore_token", "&s", &newRestoreToken)) {
        // Each Start hands out a new token and the old one is spent: always keep the newest.
        std::string t = newRestoreToken;
        // Takes shared->lock itself, so the guard used for the size above must be out of scope by
        // now.
        shared->storeToken(number, t);
        lookUpTitle(t);
      }
    }

    // OpenPipeWireRemote: a PipeWire connection that sees only this session's stream.
    GUnixFDList* fds = nullptr;
    ErrorHolder e2;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    VariantRef reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", sessionPath.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &e2.error));
    GRef<GUnixFDList> fdsRef(fds);
    if (!reply || !fds) return "the screen sharing portal gave no PipeWire connection";
    // The "h" in the reply is an index into the descriptor list, not a descriptor.
    gint32 index = 0;
    g_variant_get(reply.get(), "(h)", &index);
    // This is a duplicate, so it stays open when the list is released, and closing it is up to us
    // until PipeWire takes it over.
    pipewireFd = g_unix_fd_list_get(fds, index, nullptr);
    if (pipewireFd < 0) return "the screen sharing portal gave no PipeWire connection";
    return "";
  }

  // A best effort that cannot fail the capture: without the store, an entry for this token or a
  // title in it, the record stays as it was. The token is the key of the entry, and the second
  // part of the reply holds the data the title is read from.
  void lookUpTitle(const std::string& token) {
    VariantRef reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.impl.portal.PermissionStore",
        "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup",
        g_variant_new("(ss)", "screencast", token.c_str()), G_VARIANT_TYPE("(a{sas}v)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
    if (!reply) return;
    VariantRef wrapped(g_variant_get_child_value(reply.get(), 1));
    VariantRef data(g_variant_get_variant(wrapped.get()));
    auto title = titleFromRestoreData(data.get());
    if (!title) return;
    {
      std::lock_guard<std::mutex> g(shared->lock);
      if (shared->number == number) shared->title = title;
    }
    // Outside the lock, so the callback can ask the source for the new title.
    if (callbacks.onWindowChange && !stopping()) callbacks.onWindowChange();
  }

  // Works from any stage of openSession. Without a bus there is nothing to undo, since everything
  // else here is obtained through it.
  void closeSession() {
    if (!bus) return;
    // Goes before the Close call below, so that our own closing is not taken for the desktop
    // ending the session.
    if (closedSubscription) g_dbus_connection_signal_unsubscribe(bus.get(), closedSubscription);
    closedSubscription = 0;
    if (sessionOpen) {
      g_dbus_connection_call_sync(bus.get(), kPortalName, sessionPath.c_str(),
                                  "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      sessionOpen = false;
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    bus.reset();
    // Still ours only if the capture ended before openStream passed the descriptor to the core.
    if (pipewireFd >= 0) close(pipewireFd);
    pipewireFd = -1;
  }

  // --- PipeWire -----------------------------------------------------------------------------

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<PortalCapture*>(data);
    // A broken pipe on the core means the connection itself is gone. Errors about other objects
    // are ignored here; those of the stream arrive in onStateChanged.
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->fail(PortalWindowSource::kPipeWireLost);
    } else if (id == PW_ID_CORE) {
      self->fail(std::string("PipeWire failed: ") + repairUtf8(message ? message : ""));
    }
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* self = static_cast<PortalCapture*>(data);
    // Being unconnected counts as a loss only after the stream has run once, because it is also
    // the state a stream begins in.
    if (state == PW_STREAM_STATE_ERROR) {
      self->fail(std::string("the video stream failed: ") + repairUtf8(error ? error : ""));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && self->streaming) {
      self->fail(PortalWindowSource::kPipeWireLost);
    } else if (state == PW_STREAM_STATE_STREAMING) {
      self->streaming = true;
    }
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PortalCapture*>(data);
    // Other parameters arrive here too, and a null format when negotiation is undone. Both leave
    // the last known layout in place.
    if (id != SPA_PARAM_Format || !param) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // Written on the loop's thread while it holds the loop's lock, the same lock takeHeldFrame
    // takes to read these three.
    self->layout = layoutOf(info.format);
    self->formatWidth = static_cast<int>(info.size.width);
    self->formatHeight = static_cast<int>(info.size.height);

    uint8_t buffer[1024];
    // The parameters are built inside this stack buffer, so it must remain in scope until they are
    // handed to the stream.
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[3];
    // Shared memory only: with no GPU to import DMA-BUFs into, we read the pixels directly.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    // Carries the flag by which onProcess recognises corrupted buffers.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // Without this request the buffers would not carry the rectangle that takeHeldFrame crops to.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(self->stream, params, 3);
  }

  // Keeps the newest buffer with pixels; the pacing loop converts it.
  static void onProcess(void* data) {
    auto* self = static_cast<PortalCapture*>(data);
    pw_buffer* newest = nullptr;
    // Empties the queue and gives older buffers straight back: of three waiting, the first two are
    // requeued and the third is looked at. A buffer that is not requeued is lost to the producer.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (newest) pw_stream_queue_buffer(self->stream, newest);
      newest = b;
    }
    if (!newest) return;
    spa_buffer* sb = newest->buffer;
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
    bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
    // A buffer without pixels carries only a cursor or crop update; the held one stays.
    bool empty = sb->n_datas < 1 || !sb->datas[0].data || !sb->datas[0].chunk ||
                 sb->datas[0].chunk->size == 0;
    if (corrupted || empty) {
      pw_stream_queue_buffer(self->stream, newest);
      return;
    }
    // Swapping keeps at most one buffer away from the stream between calls.
    if (self->held) pw_stream_queue_buffer(self->stream, self->held);
    self->held = newest;
    {
      // Here wakeLock is taken while the loop's lock is held. The reverse order could deadlock,
      // which is why deliverFrames lets go of wakeLock before it calls takeHeldFrame.
      std::lock_guard<std::mutex> g(self->wakeLock);
      self->freshBuffer = true;
    }
    self->wake.notify_all();
  }

  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<PortalCapture*>(data);
    // PipeWire is about to free this buffer, so it must be neither read nor requeued. freshBuffer
    // may stay set; takeHeldFrame then finds nothing and the last frame is repeated.
    if (self->held == buffer) self->held = nullptr;
  }

  // Returns an empty string on success, otherwise the reason; objects made before a failure are
  // left to closeStream.
  std::string openStream() {
    pw_init(nullptr, nullptr);
    loop = pw_thread_loop_new("vornek-portal-pw", nullptr);
    if (!loop) return kPipeWireLostText();
    // Made before the loop's thread starts, so it needs no lock yet. After the start, calls on
    // these objects need the loop's lock.
    pwContext = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!pwContext || pw_thread_loop_start(loop) < 0) return kPipeWireLostText();
    pw_thread_loop_lock(loop);
    // The core takes the descriptor.
    core = pw_context_connect_fd(pwContext, pipewireFd, nullptr, 0);
    // Given up even if the connection failed, because libpipewire closes the descriptor on error
    // too, and a second close could hit an unrelated file.
    pipewireFd = -1;
    if (!core) {
      pw_thread_loop_unlock(loop);
      return kPipeWireLostText();
    }
    // Static because the listener keeps a pointer to the table for as long as it is registered.
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = onCoreError;
      return e;
    }();
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    stream = pw_stream_new(core, "VORNEK EQ window sharing",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream) {
      pw_thread_loop_unlock(loop);
      return kPipeWireLostText();
    }
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = onStateChanged;
      e.param_changed = onParamChanged;
      e.remove_buffer = onRemoveBuffer;
      e.process = onProcess;
      return e;
    }();
    // Registered before the stream connects, so the first state and format changes are not missed.
    pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle sizeDefault = SPA_RECTANGLE(1280, 720);
    spa_rectangle sizeMin = SPA_RECTANGLE(1, 1);
    spa_rectangle sizeMax = SPA_RECTANGLE(16384, 16384);
    spa_fraction rateDefault = SPA_FRACTION(static_cast<uint32_t>(config.maxFramesPerSecond), 1);
    // A rate of 0/1 stands for a variable rate, which a window that sends only on changes may
    // offer.
    spa_fraction rateMin = SPA_FRACTION(0, 1);
    spa_fraction rateMax = SPA_FRACTION(360, 1);
    // No modifiers offered: the compositor then sends shared memory, never DMA-BUFs.
    const spa_pod* params[1];
    // The first of the seven values is the preferred one and the other six are the choices, so
    // BGRx appears twice.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA,
                               SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&sizeDefault, &sizeMin, &sizeMax),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rateDefault, &rateMin, &rateMax)));
    // MAP_BUFFERS maps the memory so that the pixels can be read through datas[0].data. The flag
    // for real-time processing is left out, so onProcess runs on the loop's thread under its lock,
    // which is what protects held.
    int res = pw_stream_connect(
        stream, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(loop);
    if (res < 0) return std::string("the video stream failed: ") + spa_strerror(res);
    return "";
  }

  static std::string kPipeWireLostText() { return PortalWindowSource::kPipeWireLost; }

  // Sends each new buffer as soon as the rate allows, so a window that changes 24 times a second
  // goes out as it comes rather than up to a frame period later at a fixed tick. The portal sends
  // nothing while the window does not change: the last frame then goes again after two frame
  // periods, which keeps the stream alive at half the encoding work. Runs until stopped or failed.
  std::string deliverFrames() {
    using Clock = std::chrono::steady_clock;
    // At 30 frames per second this is 33,333 microseconds. The lower bound of 1 prevents a
    // division by zero.
    const auto interval =
        std::chrono::microseconds(1'000'000 / std::max(1, config.maxFramesPerSecond));
    // Set one interval back so that the first buffer is sent without a wait.
    auto lastSent = Clock::now() - interval;
    std::optional<Frame> last;
    // D-Bus signals do not wake the condition variable, so each turn polls the context first. The
    // wait of at most two intervals below limits how late a closed session is noticed.
    while (true) {
      // The session's Closed signal.
      while (g_main_context_iteration(context, FALSE)) {
      }
      bool fresh;
      {
        std::unique_lock<std::mutex> g(wakeLock);
        auto ending = [this] { return quit || !failure.empty(); };
        // At 30 frames per second, a buffer that comes 10 ms after the last send waits until about
        // 33 ms, and one that comes at 50 ms goes at once. If none has come after about 67 ms, the
        // wait returns false and the last frame is repeated.
        if (wake.wait_until(g, lastSent + 2 * interval, [&] { return ending() || freshBuffer; })) {
          if (ending()) break;
          // Only an ending cuts this wait short. Buffers that arrive meanwhile replace the held
          // one, so the newest goes out.
          if (wake.wait_until(g, lastSent + interval, ending)) break;
        }
        fresh = freshBuffer;
        // Cleared before the buffer is taken: one that arrives afterwards sets it again and gets a
        // turn of its own.
        freshBuffer = false;
      }
      if (fresh) {
        // If nothing could be converted, the previous frame is kept and sent again.
        if (auto frame = takeHeldFrame()) last = std::move(frame);
      }
      // Taken before the callback, so the time the callback needs counts towards the interval
      // instead of lowering the rate.
      lastSent = Clock::now();
      if (last && callbacks.onFrame) callbacks.onFrame(*last);
    }
    return failureReason();
  }

  std::optional<Frame> takeHeldFrame() {
    // Held during the conversion so that PipeWire's callbacks can neither swap nor remove the
    // buffer while its pixels are read.
    pw_thread_loop_lock(loop);
    std::optional<Frame> frame;
    bool resized = false;
    if (held && layout) {
      spa_buffer* sb = held->buffer;
      const spa_data& d = sb->datas[0];
      VideoBuffer buffer;
      // Offset and size come from the producer and are limited to the mapped memory. With a
      // maxsize of 1000, an offset of 400 and a size of 900, 600 bytes remain. Limiting the offset
      // first keeps the unsigned subtraction below from wrapping.
      uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      buffer.data = static_cast<const uint8_t*>(d.data) + offset;
      buffer.size = std::min<size_t>(d.chunk->size, d.maxsize - offset);
      buffer.width = formatWidth;
      buffer.height = formatHeight;
      // Without a positive stride the rows are taken as packed at four bytes per pixel, so a width
      // of 1280 gives 5120.
      buffer.stride = d.chunk->stride > 0 ? d.chunk->stride : formatWidth * 4;
      buffer.layout = *layout;
      auto* crop = static_cast<spa_meta_region*>(
          spa_buffer_find_meta_data(sb, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      // A region with a zero width or height counts as no crop.
      if (crop && spa_meta_region_is_valid(crop)) {
        buffer.crop = CropRect{crop->region.position.x, crop->region.position.y,
                               static_cast<int>(crop->region.size.width),
                               static_cast<int>(crop->region.size.height)};
      }
      if (auto rect = visibleRect(buffer)) {
        auto size = captureSize(rect->width, rect->height);
        frame = convertVideoBuffer(buffer, size.width, size.height);
        // Records the visible size of the window, not the scaled size of the frame. A capture of
        // an older choice still delivers its frames but leaves the record alone.
        std::lock_guard<std::mutex> g(shared->lock);
        if (shared->number == number &&
            (shared->width != rect->width || shared->height != rect->height)) {
          shared->width = rect->width;
          shared->height = rect->height;
          resized = true;
        }
      }
      // Goes back even when nothing was visible, and not before the conversion, since the producer
      // may overwrite the memory from here on.
      pw_stream_queue_buffer(stream, held);
      held = nullptr;
    }
    pw_thread_loop_unlock(loop);
    // Called with neither lock held, so the callback can query the source and does not hold up
    // PipeWire.
    if (resized && callbacks.onWindowChange) callbacks.onWindowChange();
    return frame;
  }

  void closeStream() {
    // Without a loop openStream made nothing that needs closing; the later objects are tested one
    // by one because it may have ended between them.
    if (!loop) return;
    pw_thread_loop_lock(loop);
    if (stream) {
      // Comes off first: destroying the stream makes it unconnected, which onStateChanged would
      // otherwise record as a lost connection. onRemoveBuffer is silent from here on as well, so
      // held is cleared by hand.
      spa_hook_remove(&streamListener);
      pw_stream_destroy(stream);
      stream = nullptr;
      held = nullptr;
    }
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
      core = nullptr;
    }
    pw_thread_loop_unlock(loop);
    // Must be called without the loop's lock, as it waits for a thread that needs this lock to
    // finish. The context and the loop are destroyed once that thread is gone.
    pw_thread_loop_stop(loop);
    if (pwContext) pw_context_destroy(pwContext);
    pw_thread_loop_destroy(loop);
    pwContext = nullptr;
    loop = nullptr;
  }

  // Constant after construction.
  const std::shared_ptr<PortalWindowSource::Shared> shared;
  const uint32_t number;
  const std::string restoreToken;
  const WindowSource::CaptureConfig config;
  const WindowSource::Callbacks callbacks;
  GMainContext* context = nullptr;

  std::thread thread;
  std::mutex wakeLock;
  std::condition_variable wake;
  // Set once by stop() and not reset, so a capture cannot be started again.
  bool quit = false;         // guarded by wakeLock
  std::string failure;       // guarded by wakeLock
  bool freshBuffer = false;  // guarded by wakeLock; a buffer is held that was not sent yet

  // The capture thread's own.
  GRef<GDBusConnection> bus;
  std::string senderPart;
  int tokenCounter = 0;
  std::string sessionPath;
  bool sessionOpen = false;
  guint closedSubscription = 0;
  uint32_t node = 0;
  // -1 when there is none or the core has taken it.
  int pipewireFd = -1;
  pw_thread_loop* loop = nullptr;
  pw_context* pwContext = nullptr;

  // Under the thread loop's lock.
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_stream* stream = nullptr;
  spa_hook streamListener{};
  pw_buffer* held = nullptr;
  // Empty until a format that layoutOf knows has been negotiated.
  std::optional<PixelLayout> layout;
  int formatWidth = 0;
  int formatHeight = 0;
  // Stays set after the first time the stream runs, so that a later disconnect is seen as a loss.
  bool streaming = false;
};

}  // namespace

PortalWindowSource::PortalWindowSource(Options options) : shared(std::make_shared<Shared>()) {
  // Copied before the move below, which would leave the token in options unspecified.
  shared->restoreToken = options.restoreToken;
  shared->options = std::move(options);
}

// Does not stop captures. Each holds its own reference to the shared record, so the record and its
// onRestoreToken callback last until the final capture is gone.
PortalWindowSource::~PortalWindowSource() = default;

bool PortalWindowSource::waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // Either sign is enough: with a type of "tty" and a display of "wayland-0" this is true. An
  // empty WAYLAND_DISPLAY counts as not set.
  return (type && std::strcmp(type, "wayland") == 0) || (display && *display);
}

// Gives one entry even before the user has chosen: it then reads "chosen on the desktop" at 1280
// by 720.
std::optional<std::vector<ShareableWindow>> PortalWindowSource::shareableWindows() {
  std::lock_guard<std::mutex> g(shared->lock);
  ShareableWindow w;
  w.number = shared->number;
  w.appName = "Shared window";
  w.title = shared->title ? *shared->title : std::string("chosen on the desktop");
  w.width = shared->width;
  w.height = shared->height;
  return std::vector<ShareableWindow>{w};
}

std::unique_ptr<CaptureStream> PortalWindowSource::startCapture(uint32_t number,
                                                                CaptureConfig config,
                                                                Callbacks callbacks) {
  // Returns without waiting for the portal: the dialog and any failure happen on the capture's
  // thread, and failures are reported through onStopped.
  std::string token;
  {
    // Number and token are read under one lock so that they belong to the same choice even if
    // forgetChoice runs at the same time.
    std::lock_guard<std::mutex> g(shared->lock);
    // Any other number is a window of an older choice: the desktop shares only the current one.
    number = shared->number;
    token = shared->restoreToken;
  }
  return std::make_unique<PortalCapture>(shared, number, token, config, std::move(callbacks));
}

// Ignores the number, as there is just the one window. Empty until a capture has found a title.
std::optional<std::string> PortalWindowSource::currentTitle(uint32_t) {
  std::lock_guard<std::mutex> g(shared->lock);
  return shared->title;
}

// Does not stop running captures; the new number merely cuts them off from this record. With the
// token cleared, the next capture makes the desktop ask again. onRestoreToken is not called, so a
// copy the caller has stored stays as it is.
void PortalWindowSource::forgetChoice() {
  std::lock_guard<std::mutex> g(shared->lock);
  ++shared->number;
  shared->restoreToken.clear();
  shared->title.reset();
  shared->width = kDefaultWidth;
  shared->height = kDefaultHeight;
}

}  // namespace vornek::video
