#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "app/bundled_web_scheme_handler.h"

namespace vornek {

class VornekAppDelegate;

// The WebKitGTK view that shows the page: its own web context with the "vornek-eq" scheme
// served from the web root, the start-up script at document start of the top frame, the
// "vornekNative" message handler, the navigation and new-window policies, and the load, failure
// and crash events forwarded to the delegate.
//
// The page is drawn without accelerated compositing where the display's OpenGL renderer is
// software, with WebKit's default where it is hardware (see compositing_policy.h; the choice is
// logged), unless VORNEK_EQ_WEBKIT_ACCELERATION says otherwise ("never", "always", "on-demand",
// or "webkit" for WebKit's own default).
//
// Threading: main thread only. Lives as long as the window.
class WebHost {
 public:
  static constexpr const char* kStartUrl = "vornek-eq://app/index.html";

  // `automation`: the view may be driven by a WebDriver session (WebKitWebDriver), which then
  // gets this view rather than a new one. Tests only.
  WebHost(std::filesystem::path webRoot, const std::string& startupScript,
          std::weak_ptr<VornekAppDelegate> delegate,
          std::function<void(const std::string&)> openUrl, bool automation = false);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view); }
  void loadStartUrl();
  void evaluateScript(const std::string& script);

 private:
  static void serveScheme(WebKitURISchemeRequest* request, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);
  static WebKitWebView* onCreateAutomationView(WebKitAutomationSession*, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);

  const BundledWebSchemeHandler scheme;
  const std::weak_ptr<VornekAppDelegate> delegate;
  const std::function<void(const std::string&)> openUrl;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* contentManager = nullptr;
  WebKitWebView* view = nullptr;
  bool currentLoadFailed = false;  // a failure was reported for the load in progress
  // VORNEK_EQ_PAGE_TIMING set: the page posts its start-up figures and they go to stderr.
  const bool reportTiming;
  // With VORNEK_EQ_PAGE_TIMING: one start-up step on stderr, in ms since the process started.
  void mark(const char* event, const char* detail = nullptr) const;
};

}  // namespace vornek
