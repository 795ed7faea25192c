#include "app/web_host.h"

#include <libsoup/soup.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "app/bridge_fields.h"
#include "app/compositing_policy.h"
#include "app/gl_renderer_probe.h"
#include "app/url_policy.h"
#include "app/vornek_app_delegate.h"
#include "platform/json_input.h"

namespace vornek {

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

// Chosen once per process: probing loads the GL driver, and the renderer does not change.
const CompositingChoice& compositingChoice() {
  static const CompositingChoice choice = [] {
    const char* v = std::getenv("VORNEK_EQ_WEBKIT_ACCELERATION");
    std::string asked = v ? v : "";
    std::optional<std::string> renderer;
    // An explicit choice needs no probe (and the probe costs start-up time).
    auto started = std::chrono::steady_clock::now();
    if (asked != "never" && asked != "always" && asked != "on-demand" && asked != "webkit") {
      renderer = probeGlRenderer(gdk_display_get_default());
    }
    auto probeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    CompositingChoice c = chooseCompositing(asked, renderer);
    std::fprintf(stderr, "vornek-eq: %s (found in %lld ms)\n", c.reason.c_str(),
                 static_cast<long long>(probeMs));
    return c;
  }();
  return choice;
}

std::optional<WebKitHardwareAccelerationPolicy> accelerationPolicy() {
  switch (compositingChoice().mode) {
    case Compositing::off:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    case Compositing::always:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    case Compositing::onDemand:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    case Compositing::webkitDefault:
      return std::nullopt;
  }
  return std::nullopt;
}

// Milliseconds since this process was started, by the kernel's record of the start (so the
// loading of the libraries before main counts too); -1 when /proc cannot say.
long long msSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  std::string field;  // the 22nd, starttime, in clock ticks since boot
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  long long startTicks = std::atoll(field.c_str());
  long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (startTicks <= 0 || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000 -
         startTicks * 1000 / hz;
}

}  // namespace

void WebHost::mark(const char* event, const char* detail) const {
  if (!reportTiming) return;
  std::fprintf(stderr, "vornek-eq: start-up: %s%s%s %lld ms after launch\n", event,
               detail ? " " : "", detail ? detail : "", msSinceProcessStart());
}

WebHost::WebHost(std::filesystem::path webRoot, const std::string& startupScript,
                 std::weak_ptr<VornekAppDelegate> owner,
                 std::function<void(const std::string&)> opener, bool automation)
    : scheme(std::move(webRoot)),
      delegate(std::move(owner)),
      openUrl(std::move(opener)),
      reportTiming(envSet("VORNEK_EQ_PAGE_TIMING")) {
  context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "vornek-eq", serveScheme, this, nullptr);
  // Secure, so the page gets the APIs reserved for secure contexts; CORS-enabled, so its module
  // scripts and fetches of its own files are allowed.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vornek-eq");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vornek-eq");

  contentManager = webkit_user_content_manager_new();
  // The signal must be connected before the handler is registered, or early posts are lost.
  g_signal_connect(contentManager, "script-message-received::vornekNative",
                   G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(contentManager, "vornekNative");
  std::string script = startupScript;
  if (reportTiming) script += "window.__VORNEK_NATIVE__.reportTiming = true;\n";
  WebKitUserScript* userScript =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager, userScript);
  webkit_user_script_unref(userScript);

  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }
  // Only a view made for automation can be handed to a session, and the flag is construct-only.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", contentManager,
                                      "is-controlled-by-automation", automation, nullptr));
  g_object_ref_sink(view);
  if (auto policy = accelerationPolicy()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), *policy);
  }
  // The page's background colour until it paints, so there is no white flash; opaque, so
  // nothing behind the view has to be blended in.
  GdkRGBA background = {7 / 255.0, 9 / 255.0, 12 / 255.0, 1};
  webkit_web_view_set_background_color(view, &background);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  mark("web view made");
}

WebHost::~WebHost() {
  g_signal_handlers_disconnect_by_data(context, this);
  g_signal_handlers_disconnect_by_data(view, this);
  g_signal_handlers_disconnect_by_data(contentManager, this);
  g_object_unref(view);
  g_object_unref(contentManager);
  g_object_unref(context);
}

void WebHost::loadStartUrl() {
  // WebKitGTK has no per-request timeout; a stalled load is cut off by its own network timeouts,
  // and the page comes from local files anyway.
  webkit_web_view_load_uri(view, kStartUrl);
}

void WebHost::evaluateScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebHost::serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri) {
    GError* error =
        g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, "bad address");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  self->mark("request", uri);
  BundledWebSchemeHandler::Response res = self->scheme.serve(uri);
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (name == "Content-Type") {
      // WebKit wants the bare media type here; the charset travels in the header.
      std::string mediaType = value.substr(0, value.find(';'));
      webkit_uri_scheme_response_set_content_type(response, mediaType.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void WebHost::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  auto owner = self->delegate.lock();
  if (!owner) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_json(value, 0);
  if (!text) return;  // undefined, functions and the like have no JSON form
  JsonInput body = JsonInput::parse(text);
  g_free(text);
  if (!body.ok()) return;
  if (self->reportTiming && fields::string(body.value, "type") == "pageTiming") {
    // Read by bench/page_cost.sh; the page's own clock starts with its navigation.
    auto event = fields::string(body.value, "event").value_or("?");
    double pageMs = fields::number(body.value, "ms").value_or(-1);
    std::fprintf(stderr, "vornek-eq: page: %s %lld ms after launch (page clock %.0f ms)\n",
                 truncateCharacters(event, 40).c_str(), msSinceProcessStart(),
                 std::isfinite(pageMs) ? pageMs : -1.0);
    return;
  }
  owner->handleScriptMessage(body.value);
}

gboolean WebHost::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // WebKitGTK does not say which frame a navigation starts in. A new window, or a navigation
  // the user started (a click), counts as aimed at the whole view; a frame loading a web
  // address on its own is refused without opening anything.
  bool topLevel = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                  webkit_navigation_action_is_user_gesture(action);
  NavigationDecision d =
      decideNavigation(uri ? std::optional<std::string_view>(uri) : std::nullopt, topLevel);
  if (d.openExternally) self->openUrl(uri);
  if (d.allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* WebHost::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && mayOpenExternally(uri, /*allowMailto=*/true)) self->openUrl(uri);
  return nullptr;  // never a second view
}

void WebHost::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  static constexpr const char* kLoadEvents[] = {"load started", "load redirected", "load committed",
                                                "load finished"};
  if (event >= WEBKIT_LOAD_STARTED && event <= WEBKIT_LOAD_FINISHED) self->mark(kLoadEvents[event]);
  if (event == WEBKIT_LOAD_STARTED) {
    self->currentLoadFailed = false;
    if (auto owner = self->delegate.lock()) owner->pageLoadStarted();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // WebKitGTK reports FINISHED after a failure too; only a clean load counts (the page still
  // has to say it is ready before it gets anything).
  if (self->currentLoadFailed) return;
  if (auto owner = self->delegate.lock()) owner->pageLoadFinished();
}

gboolean WebHost::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error,
                               gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  self->currentLoadFailed = true;
  // Our own policy refusals (a link handed to the browser) are not failures of the page.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return TRUE;
  }
  auto owner = self->delegate.lock();
  if (!owner) return TRUE;
  std::string description = error && error->message ? error->message : "unknown error";
  if (event == WEBKIT_LOAD_COMMITTED) {
    owner->navigationFailed(description);
  } else {
    owner->provisionalNavigationFailed(description);
  }
  return TRUE;  // no built-in error page: the retry brings the real one
}

void WebHost::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateAutomationView), data);
}

WebKitWebView* WebHost::onCreateAutomationView(WebKitAutomationSession*, gpointer data) {
  // The session drives the program's own page, not a new window.
  return static_cast<WebHost*>(data)->view;
}

void WebHost::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer data) {
  auto* self = static_cast<WebHost*>(data);
  if (auto owner = self->delegate.lock()) owner->webContentTerminated();
}

}  // namespace vornek
