#include "app/gtk_shell.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "app/vornek_app_delegate.h"

#ifdef VORNEK_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace vornek {

namespace {

// Owns a std::function for a GObject signal connection; freed with the connection.
struct Action {
  std::function<void()> fn;
  static void run(GtkWidget*, gpointer data) { static_cast<Action*>(data)->fn(); }
  static void destroy(gpointer data, GClosure*) { delete static_cast<Action*>(data); }
};

// The page's own background colour, so the window shows it from the first frame, before the web
// process has painted anything.
// The desktop entry's and the icon's name; also the program name, so that the window's class
// (X11) and application id (Wayland) match the desktop entry.
constexpr const char* kAppIconName = "io.vornek.Eq";

constexpr const char* kWindowCss = "window, window.background { background-color: #07090c; }";

// Shows a native file chooser, answers with the chosen path (nothing when cancelled) and frees
// the chooser.
void showFileChooser(GtkFileChooserNative* chooser,
                     std::function<void(std::optional<std::string>)> done) {
  struct Pending {
    std::function<void(std::optional<std::string>)> done;
  };
  auto respond = +[](GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = file;
        g_free(file);
      }
    }
    auto answer = std::move(pending->done);
    delete pending;
    g_object_unref(dialog);
    if (answer) answer(std::move(path));
  };
  g_signal_connect(chooser, "response", G_CALLBACK(respond), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

GtkShell::GtkShell(std::filesystem::path root, BuildInfo info, bool demoMode)
    : webRoot(std::move(root)), build(std::move(info)), demo(demoMode) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

GtkShell::~GtkShell() {
  if (busCancellable) {
    g_cancellable_cancel(busCancellable);
    g_object_unref(busCancellable);
  }
  if (systemBus) {
    if (sleepSubscription) g_dbus_connection_signal_unsubscribe(systemBus, sleepSubscription);
    g_object_unref(systemBus);
  }
  web.reset();
#ifdef VORNEK_HAVE_APPINDICATOR
  if (statusIcon) g_object_unref(static_cast<AppIndicator*>(statusIcon));
#endif
  if (statusMenu) gtk_widget_destroy(statusMenu);
  if (window) gtk_widget_destroy(window);
  if (accelGroup) g_object_unref(accelGroup);
}

void GtkShell::setDelegate(std::weak_ptr<VornekAppDelegate> owner) { delegate = std::move(owner); }

void GtkShell::withDelegate(const std::function<void(VornekAppDelegate&)>& fn) {
  if (auto owner = delegate.lock()) fn(*owner);
}

void GtkShell::run() {
  if (quitRequested) return;
  running = true;
  gtk_main();
  running = false;
}

void GtkShell::present() {
  if (window) gtk_window_present(GTK_WINDOW(window));
}

void GtkShell::terminate() {
  quitRequested = true;
  if (running && gtk_main_level() > 0) gtk_main_quit();
}

// ---------------------------------------------------------------------------------------------
// Menu bar

GtkWidget* GtkShell::addMenuItem(GtkWidget* menu, const char* title, const char* accelerator,
                                 std::function<void()> action) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  g_signal_connect_data(item, "activate", G_CALLBACK(Action::run), new Action{std::move(action)},
                        Action::destroy, GConnectFlags(0));
  guint key = 0;
  GdkModifierType mods{};
  if (accelerator && *accelerator) gtk_accelerator_parse(accelerator, &key, &mods);
  if (key != 0) {
    gtk_widget_add_accelerator(item, "activate", accelGroup, key, mods, GTK_ACCEL_VISIBLE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void GtkShell::buildMenuBar() {
  accelGroup = gtk_accel_group_new();
  menuBar = gtk_menu_bar_new();
  g_object_ref_sink(menuBar);
  GtkWidget* menu = nullptr;
  std::string current;
  for (const MenuItem& item : mainMenuItems()) {
    if (!menu || current != item.menu) {
      current = item.menu;
      menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), accelGroup);
      GtkWidget* top = gtk_menu_item_new_with_mnemonic(item.menu);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), top);
    }
    if (!item.label) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    MenuCommand command = item.command;
    addMenuItem(menu, item.label, item.accelerator, [this, command] {
      withDelegate([command](auto& d) { d.runMenuCommand(command); });
    });
  }
}

void GtkShell::showAbout() {
  std::string version = build.version + " (Build " + build.build + ")";
  if (!build.commit.empty()) version += " " + build.commit;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const char* logo =
      theme && gtk_icon_theme_has_icon(theme, kAppIconName) ? kAppIconName : "audio-speakers";
  gtk_show_about_dialog(window ? GTK_WINDOW(window) : nullptr, "program-name", "VORNEK EQ",
                        "version", version.c_str(), "comments",
                        "System-wide equaliser for Linux desktops", "logo-icon-name", logo,
                        nullptr);
}

// ---------------------------------------------------------------------------------------------
// Window

void GtkShell::createMainWindow() {
  GdkRectangle area{0, 0, kNoMonitorWorkArea.width, kNoMonitorWorkArea.height};
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
  }
  ContentSize size = mainWindowContentSize(area.width, area.height);

  // The sizes are the web view's; the menu bar sits above it in the same window.
  int menuBarHeight = 0;
  if (menuBar) gtk_widget_get_preferred_height(menuBar, nullptr, &menuBarHeight);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "VORNEK EQ");
  // The installed icon (share/icons/hicolor); a tree run from the build simply has none.
  gtk_window_set_icon_name(GTK_WINDOW(window), kAppIconName);
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height + menuBarHeight);
  GdkGeometry hints{};
  hints.min_width = kMinimumWindowSize.width;
  hints.min_height = kMinimumWindowSize.height + menuBarHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (accelGroup) gtk_window_add_accel_group(GTK_WINDOW(window), accelGroup);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), this);
  // Minimised, unmapped or fully covered, the page cannot be seen and gets no telemetry. X
  // reports full coverage only without a compositing manager; with one the window simply
  // counts as visible.
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(window, "map-event", G_CALLBACK(onMapChange), this);
  g_signal_connect(window, "unmap-event", G_CALLBACK(onMapChange), this);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(onVisibilityNotify), this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menuBar) gtk_box_pack_start(GTK_BOX(box), menuBar, FALSE, FALSE, 0);
  web = std::make_unique<WebHost>(
      webRoot, startupScript(build, demo), delegate,
      [this](const std::string& url) { openUrl(url); }, automation);
  gtk_box_pack_start(GTK_BOX(box), web->widget(), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  web->loadStartUrl();
  createStatusIcon();
  if (startHidden) {
    // The page loads and the equaliser runs; the window appears when asked for.
    gtk_widget_show_all(box);
    updateVisibility();
    return;
  }
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(web->widget());
}

void GtkShell::setMainWindowVisible(bool visible) {
  if (!window) return;
  if (!visible) {
    gtk_widget_hide(window);
    return;
  }
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
  if (web) gtk_widget_grab_focus(web->widget());
}

void GtkShell::createStatusIcon() {
#ifdef VORNEK_HAVE_APPINDICATOR
  if (statusIcon) return;
  statusMenu = gtk_menu_new();
  g_object_ref_sink(statusMenu);
  addMenuItem(statusMenu, "Show VORNEK EQ", nullptr,
              [this] { withDelegate([](auto& d) { d.showWindowAction(); }); });
  bypassItem = gtk_check_menu_item_new_with_label("Bypass");
  g_signal_connect_data(bypassItem, "toggled", G_CALLBACK(Action::run), new Action{[this] {
                          if (!settingBypassItem)
                            withDelegate([](auto& d) { d.toggleBypassAction(); });
                        }},
                        Action::destroy, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(statusMenu), bypassItem);
  gtk_menu_shell_append(GTK_MENU_SHELL(statusMenu), gtk_separator_menu_item_new());
  addMenuItem(statusMenu, "Quit VORNEK EQ", nullptr, [this] { terminate(); });
  gtk_widget_show_all(statusMenu);
  AppIndicator* indicator =
      app_indicator_new("vornek-eq", "audio-speakers", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, "VORNEK EQ");
  app_indicator_set_menu(indicator, GTK_MENU(statusMenu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  statusIcon = indicator;
#endif
}

void GtkShell::showBypassState(bool bypassed) {
  if (!bypassItem) return;
  settingBypassItem = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(bypassItem), bypassed);
  settingBypassItem = false;
}

void GtkShell::chooseEqFile(bool forSaving, const std::string& suggestedName,
                            std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      forSaving ? "Export Parametric EQ" : "Import Parametric EQ",
      window && gtk_widget_get_visible(window) ? GTK_WINDOW(window) : nullptr,
      forSaving ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      forSaving ? "_Export" : "_Import", "_Cancel");
  GtkFileFilter* text = gtk_file_filter_new();
  gtk_file_filter_set_name(text, "Parametric EQ text (*.txt)");
  gtk_file_filter_add_pattern(text, "*.txt");
  gtk_file_filter_add_pattern(text, "*.TXT");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), text);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
  if (forSaving) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggestedName.c_str());
  }
  // Non-blocking: the tick and the page go on while the chooser is open.
  showFileChooser(chooser, std::move(done));
}

void GtkShell::loadStartUrl() {
  if (web) web->loadStartUrl();
}

void GtkShell::evaluateScript(const std::string& script) {
  if (web) web->evaluateScript(script);
}

void GtkShell::toggleFullscreen() {
  if (!window) return;
  // The window-state event that follows pushes the new state to the page.
  if (fullscreen) {
    gtk_window_unfullscreen(GTK_WINDOW(window));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
}

gboolean GtkShell::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing the main window quits, or hides it when the equaliser is to keep running; the
  // window itself is destroyed only after the shutdown sequence.
  auto* self = static_cast<GtkShell*>(data);
  if (self->delegate.expired()) {
    self->terminate();
  } else {
    self->withDelegate([](auto& d) { d.mainWindowCloseRequested(); });
  }
  return TRUE;
}

gboolean GtkShell::onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // GTK's own order is accelerators first, then the focused widget: Ctrl+A in the page's gain
  // field opened the sound settings instead of selecting the text. Here the focused widget
  // (the web view) sees each key first. WebKitGTK takes every key at first and sends it to the
  // page; a key the page leaves alone comes back to this window a second time, and only then
  // does an accelerator (Ctrl+Q, F11, F1) act on it.
  // Always TRUE: GTK's default handler would hand the key to the web view once more, which
  // would send it to the page again.
  GtkWindow* window = GTK_WINDOW(widget);
  if (!gtk_window_propagate_key_event(window, event)) gtk_window_activate_key(window, event);
  return TRUE;
}

gboolean GtkShell::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (event->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) {
    self->iconified =
        (event->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
    self->updateVisibility();
  }
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    self->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    bool now = self->fullscreen;
    self->withDelegate([now](auto& d) { d.windowFullscreenChanged(now); });
  }
  return FALSE;
}

gboolean GtkShell::onMapChange(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->mapped = event->type == GDK_MAP;
  // A window mapped again is redrawn whole; what covered it is reported afresh.
  if (self->mapped) self->obscured = false;
  // Unmapped from outside (a window manager's other workspace, xdotool), GTK keeps the window's
  // widgets mapped, so WebKit would go on rendering, and the page on polling, for a window no
  // one sees. Unmapping the view itself makes the page hidden, as minimising does.
  if (self->web) gtk_widget_set_child_visible(self->web->widget(), self->mapped);
  self->updateVisibility();
  return FALSE;
}

gboolean GtkShell::onVisibilityNotify(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  self->updateVisibility();
  return FALSE;
}

void GtkShell::updateVisibility() {
  bool visible = mapped && !iconified && !obscured;
  if (visible == reportedVisible) return;
  reportedVisible = visible;
  withDelegate([visible](auto& d) { d.windowVisibilityChanged(visible); });
}

// ---------------------------------------------------------------------------------------------
// Alerts

namespace {

// The pairing code, large: 88 pt bold with tabular digits and 14 pt of letter spacing in a
// 320 by 110 area, named for screen readers ("Pairing code 1 2 3 4").
void addCodeAccessory(GtkWidget* dialog, const Alert::CodeAccessory& accessory) {
  GtkWidget* label = gtk_label_new(nullptr);
  gchar* text = g_markup_escape_text(accessory.text.c_str(), -1);
  gchar* markup = g_strdup_printf(
      "<span font_weight=\"bold\" size=\"88pt\" letter_spacing=\"14336\" "
      "font_features=\"tnum\">%s</span>",
      text);
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  g_free(text);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(label, 320, 110);
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  if (AtkObject* a11y = gtk_widget_get_accessible(label)) {
    atk_object_set_name(a11y, accessory.accessibleName.c_str());
  }
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
}

}  // namespace

bool GtkShell::windowCanHostSheet() const {
  if (!window || !gtk_widget_get_visible(window) || openDialogs > 0) return false;
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  return gdkWindow && !(gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED);
}

void GtkShell::presentAlert(const Alert& alert, std::function<void(int)> done) {
  bool sheet = windowCanHostSheet();
  // A window hidden in background mode stays hidden: the alert then stands alone.
  if (window && gtk_widget_get_visible(window)) gtk_window_present(GTK_WINDOW(window));
  GtkWidget* dialog = gtk_message_dialog_new(
      sheet ? GTK_WINDOW(window) : nullptr, GTK_DIALOG_MODAL,
      alert.style == Alert::Style::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
      GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
  if (!alert.informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informativeText.c_str());
  }
  if (alert.accessory) addCodeAccessory(dialog, *alert.accessory);
  for (size_t i = 0; i < alert.buttons.size(); ++i) {
    GtkWidget* button =
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
    if (alert.defaultButton < 0) gtk_widget_set_can_default(button, FALSE);
  }
  if (alert.defaultButton >= 0) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), alert.defaultButton);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), "VORNEK EQ");
  ++openDialogs;
  struct Pending {
    GtkShell* shell;
    std::function<void(int)> done;
  };
  auto respond = +[](GtkDialog* d, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    --pending->shell->openDialogs;
    auto done = std::move(pending->done);
    pending->done = nullptr;
    gtk_widget_destroy(GTK_WIDGET(d));  // frees `pending` through the connection
    if (done) done(response >= 0 ? response : -1);
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(respond), new Pending{this, std::move(done)},
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  // Non-blocking in both forms: the tick and the page keep running while the alert is open.
  gtk_widget_show_all(dialog);
  // Showing focuses the first button, where Return would press it. Without a default nothing
  // starts focused: Tab still reaches the buttons, but no keystroke alone decides.
  if (alert.defaultButton < 0) gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---------------------------------------------------------------------------------------------
// Desktop services

void GtkShell::pickVideoFile(std::function<void(std::optional<std::string>)> done) {
  // The native chooser goes through the desktop portal where there is one (sandboxed or
  // Wayland sessions) and is GTK's own dialog elsewhere; both are modal to the main window.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Choose Video for VORNEK EQ Video + VU", window ? GTK_WINDOW(window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // Movies by type (MPEG-4, QuickTime and every other video/*), and by name for files whose
  // type the desktop does not know.
  GtkFileFilter* videos = gtk_file_filter_new();
  gtk_file_filter_set_name(videos, "Videos");
  for (const char* type :
       {"video/*", "video/mp4", "video/quicktime", "video/x-matroska", "video/webm"}) {
    gtk_file_filter_add_mime_type(videos, type);
  }
  for (const char* pattern : {"*.mp4", "*.m4v", "*.mov", "*.mkv", "*.webm", "*.MP4", "*.M4V",
                              "*.MOV", "*.MKV", "*.WEBM"}) {
    gtk_file_filter_add_pattern(videos, pattern);
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), videos);  // takes the filter
  showFileChooser(chooser, std::move(done));
}

void GtkShell::openUrl(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_clear_error(&error);
}

bool GtkShell::openSoundSettings(SoundSettingsPage page) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  for (const auto& command : soundSettingsCommands(desktop ? desktop : "", page)) {
    gchar* path = g_find_program_in_path(command[0].c_str());
    if (!path) continue;
    std::vector<gchar*> argv;
    argv.push_back(path);
    for (size_t i = 1; i < command.size(); ++i)
      argv.push_back(const_cast<gchar*>(command[i].c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    bool started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                 nullptr, &error);
    g_clear_error(&error);
    g_free(path);
    if (started) return true;
  }
  return false;
}

void GtkShell::watchForWake(std::function<void()> onWake) {
  wakeHandler = std::move(onWake);
  busCancellable = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SYSTEM, busCancellable, onSystemBus, this);
}

void GtkShell::onSystemBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    // No system bus (containers, tests): no wake notifications, nothing else changes. A
    // cancelled call means the shell is already gone, so `data` must not be touched.
    g_clear_error(&error);
    return;
  }
  auto* self = static_cast<GtkShell*>(data);
  self->systemBus = bus;
  self->sleepSubscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, self,
      nullptr);
}

void GtkShell::onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean goingToSleep = FALSE;
  g_variant_get(parameters, "(b)", &goingToSleep);
  if (!goingToSleep && self->wakeHandler) self->wakeHandler();
}

}  // namespace vornek
