// vornek-eq: the windowed program, installed in the private libexec folder and started by the
// launcher (launcher.cc) when no running instance takes the start. Parses the command line,
// chooses the audio system, builds the delegate and the GTK shell, runs the launch sequence and
// the GTK loop, and on quit runs the shutdown sequence before exiting with status 0.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/autostart_entry.h"
#include "app/bundled_web_scheme_handler.h"
#include "app/command_line.h"
#include "app/eq_settings.h"
#include "app/glib_main_loop.h"
#include "app/gtk_shell.h"
#include "app/preset_store.h"
#include "app/single_instance.h"
#include "app/vornek_app_delegate.h"
#include "audio/core_audio_tap_engine.h"
#include "audio/hal/pipewire/pipewire_hal.h"
#include "audio/hal/pulse/pulse_hal.h"
#include "audio/hal/pulse/tap_guard.h"
#include "audio/hal/sim_hal.h"
#include "companion/tv_companion_server.h"
#include "music/mpris_player_host.h"
#include "music/native_music_controller.h"
#include "music/sim_player_host.h"
#include "platform/credential_store.h"
#include "platform/http_client.h"
#include "platform/user_defaults.h"
#include "video/portal_window_source.h"
#include "video/sim_window_source.h"
#include "video/video_stream_server.h"
#include "video/x11_window_source.h"

namespace vornek {

extern const char kVornekUpdateHost[];
extern const char kVornekDownloadHost[];
extern const char kVornekSourceWebDir[];

namespace {

// The one place where the audio system is chosen.
std::unique_ptr<AudioHal> makeAudioHal(const CommandLine& cl, const UserDefaults& defaults) {
  CommandLine::Audio audio = cl.audio;
  if (audio == CommandLine::Audio::system) {
    // Natively on PipeWire: through pipewire-pulse the route adds tens of milliseconds, drops
    // cycles and keeps the graph awake in silence. The preference overrides the probe.
    const std::string preferred = defaults.string("vornek.audio.backend").value_or("");
    if (preferred == "pulse" || preferred == "pipewire") {
      audio = preferred == "pulse" ? CommandLine::Audio::pulse : CommandLine::Audio::pipewire;
    } else {
      audio = PipeWireHal::serverAnswers("", std::chrono::milliseconds(1500), /*requireAudio=*/true)
                  ? CommandLine::Audio::pipewire
                  : CommandLine::Audio::pulse;
    }
  }
  if (audio == CommandLine::Audio::pipewire) {
    PipeWireHal::Options options;
    options.guardProgram = "/proc/self/exe";
    return std::make_unique<PipeWireHal>(options);
  }
  if (audio == CommandLine::Audio::pulse) {
    // Our own program again, in guard mode: it gives the applications their output back if we
    // die with the tap up.
    PulseHal::Options options;
    options.guardProgram = "/proc/self/exe";
    return std::make_unique<PulseHal>(options);
  }
  // Simulated devices on a wall-clock driven simulation: speakers, headphones, an AirPlay TV, a
  // microphone and two applications playing, so the page shows moving meters and spectrum.
  auto sim = std::make_unique<SimHal>();
  sim->populateDemo();
  sim->startFreeRunning();
  return sim;
}

// The one place where the music players are chosen: scripted players in the demo, else the
// desktop's MPRIS players, where the preference "vornek.music.player" may pin one by bus name.
std::unique_ptr<PlayerHost> makePlayerHost(const CommandLine& cl, UserDefaults& defaults) {
  if (cl.demo) {
    auto sim = std::make_unique<SimPlayerHost>();
    sim->setPlayer(PlayerRole::desktop, SimPlayerHost::demoPlayer());
    return sim;
  }
  return std::make_unique<MprisPlayerHost>(
      [&defaults] { return defaults.string("vornek.music.player"); });
}

// The desktop windows the video server can share: a simulated desktop in the demo; on a Wayland
// session the desktop portal (the one way to share a native Wayland window: the desktop asks the
// user which one), else the X11 display. The preference "vornek.video.backend" ("portal" or
// "x11") forces one, e.g. X11 for XWayland windows. The portal's restore token is kept in
// "vornek.video.restoreToken", so sharing the same window again asks nothing.
std::shared_ptr<video::WindowSource> makeWindowSource(const CommandLine& cl,
                                                      UserDefaults& defaults) {
  if (cl.demo) {
    auto sim = std::make_shared<video::SimWindowSource>(/*automaticFrames=*/true);
    sim->setWindows(video::SimWindowSource::demoWindows());
    return sim;
  }
  const std::string preferred = defaults.string("vornek.video.backend").value_or("");
  bool portal =
      preferred == "portal" || (preferred != "x11" && video::PortalWindowSource::waylandSession());
  if (!portal) return std::make_shared<video::X11WindowSource>();
  video::PortalWindowSource::Options o;
  o.restoreToken = defaults.string("vornek.video.restoreToken").value_or("");
  // The defaults outlive the video server, whose stop() ends every capture.
  o.onRestoreToken = [&defaults](const std::string& token) {
    defaults.setString("vornek.video.restoreToken", token);
  };
  return std::make_shared<video::PortalWindowSource>(std::move(o));
}

NativeMusicController::HttpResponse fetchForMusic(const std::string& url, double seconds) {
  // httpGet caps the body at a few MiB, which bounds what a hostile artwork address can send.
  HttpResult r = httpGet(url, {}, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  NativeMusicController::HttpResponse out;
  out.ok = !r.error;
  out.status = r.status;
  out.body = std::move(r.body);
  return out;
}

// The `vornek-eq` the user starts: the launcher that started us from the libexec folder, or
// this executable when run directly. The installed page and the autostart entry go by it.
std::filesystem::path launcherPath() {
  static const std::filesystem::path path = [] {
    if (const char* launcher = std::getenv(kLauncherVariable); launcher && *launcher) {
      std::filesystem::path p(launcher);
      // Not handed on to the web processes, the guards and what the page opens.
      unsetenv(kLauncherVariable);
      return p;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::filesystem::current_path() / "vornek-eq";
    buf[n] = '\0';
    return std::filesystem::path(buf);
  }();
  return path;
}

std::filesystem::path executableDir() { return launcherPath().parent_path(); }

std::filesystem::path webRoot() {
  WebRootCandidates c;
  const char* override = std::getenv("VORNEK_EQ_WEB_ROOT");
  if (override && *override) c.overrideRoot = override;
  c.executableDir = executableDir();
  if (*kVornekSourceWebDir) c.sourceWebDir = std::filesystem::path(kVornekSourceWebDir);
  std::error_code ec;
  c.workingDir = std::filesystem::current_path(ec);
  return chooseWebRoot(c);
}

std::unique_ptr<UserDefaults> makeDefaults() {
  if (auto path = JsonFileUserDefaults::defaultPath()) {
    return std::make_unique<JsonFileUserDefaults>(*path);
  }
  return std::make_unique<InMemoryUserDefaults>();
}

gboolean onQuitSignal(gpointer shell) {
  static_cast<GtkShell*>(shell)->terminate();
  return G_SOURCE_CONTINUE;
}

int run(int argc, char** argv) {
  launcherPath();
  if (auto status = TapGuard::runIfAsked(argc, argv)) return *status;
  if (auto status = PipeWireHal::runGuardIfAsked(argc, argv)) return *status;
  // GTK's own options (--display and the like) first, without opening the display, so that
  // --help and --version work anywhere.
  // The desktop entry's name, so that the window's class (X11) and application id (Wayland) tie
  // the window to its entry and icon.
  g_set_prgname("io.vornek.Eq");
  gtk_parse_args(&argc, &argv);
  CommandLine cl = CommandLine::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (cl.error) {
    std::fprintf(stderr, "vornek-eq: %s\n\n%s", cl.error->c_str(), CommandLine::usage().c_str());
    return 2;
  }
  if (cl.help) {
    std::fputs(CommandLine::usage().c_str(), stdout);
    return 0;
  }
  if (cl.version) {
    std::fputs(CommandLine::versionText(BuildInfo::current()).c_str(), stdout);
    return 0;
  }
  // One real instance per session; the simulated audio system runs beside it (it takes no
  // stream). A later start needs no display to hand its command line over.
  std::unique_ptr<SingleInstance> instance;
  if (cl.audio != CommandLine::Audio::sim) {
    instance = SingleInstance::claim();
    if (instance->role() == SingleInstance::Role::secondary) {
      if (instance->forward(std::vector<std::string>(argv + 1, argv + argc))) return 0;
      std::fprintf(stderr, "vornek-eq: another instance is running but does not answer\n");
      return 1;
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "vornek-eq: cannot open the display\n");
    return 1;
  }
  g_set_application_name("VORNEK EQ");

  GlibMainLoop mainLoop;
  std::unique_ptr<UserDefaults> defaults = makeDefaults();
  std::unique_ptr<AudioHal> hal = makeAudioHal(cl, *defaults);
  GtkShell shell(webRoot(), BuildInfo::current(), cl.demo);
  shell.setStartHidden(cl.background);
  shell.setAutomationAllowed(cl.automation);

  std::unique_ptr<PlayerHost> players = makePlayerHost(cl, *defaults);
  VornekAppDelegate::Options options;
  NativeMusicController::Options musicOptions;
  musicOptions.artworkSearchBase = std::string("https://") + VORNEK_ARTWORK_SEARCH_HOST;
  // Pauses fade the player's own streams on the sound server; the demo's players have none.
  if (!cl.demo) musicOptions.streamFader = makePulseStreamFader();
  options.musicController = NativeMusicController::create(*players, mainLoop, UptimeClock::system(),
                                                          NativeMusicController::serialQueues(),
                                                          fetchForMusic, musicOptions);
  options.videoServer = VideoStreamServer::create(mainLoop, makeWindowSource(cl, *defaults), {});
  // The server shares the defaults store, which outlives it (see the end of this function).
  options.tvCompanion = TVCompanionServer::create(
      mainLoop, std::shared_ptr<UserDefaults>(defaults.get(), [](UserDefaults*) {}),
      std::shared_ptr<CredentialStore>(makeUserCredentialStore()), {});
  options.updateServerBase = std::string("https://") + kVornekUpdateHost;
  options.downloadHost = kVornekDownloadHost;
  // The demo plays with simulated devices: it neither reads nor overwrites the user's EQ.
  if (!cl.demo) options.eqSettingsPath = EqSettingsFile::defaultPath();
  options.presetFolder = PresetStore::defaultFolder();
  options.autostartPath = AutostartEntry::defaultPath();
  options.autoEqCacheFolder = AutoEqClient::defaultCacheFolder();
  options.executablePath = launcherPath().string();
  auto engineFactory = [&](std::shared_ptr<EQDspProcessor> dsp) {
    return CoreAudioTapEngine::create(std::move(dsp), *hal, mainLoop, *defaults);
  };
  auto delegate = VornekAppDelegate::create(mainLoop, shell, *defaults, engineFactory, options);
  shell.setDelegate(delegate);
  if (instance) {
    // Started again from the menu: the running equaliser shows its window. The login autostart's
    // twin (--background) leaves it as it is.
    instance->setHandler([&shell](const std::vector<std::string>& args) {
      if (std::find(args.begin(), args.end(), "--background") == args.end()) {
        shell.setMainWindowVisible(true);
      }
    });
  }

  g_unix_signal_add(SIGTERM, onQuitSignal, &shell);
  g_unix_signal_add(SIGINT, onQuitSignal, &shell);
  g_unix_signal_add(SIGHUP, onQuitSignal, &shell);

  delegate->applicationDidFinishLaunching();
  shell.run();
  // Returns once the engine has stopped using the audio system; only then may the locals below
  // (delegate, shell, audio system, defaults) be destroyed, in reverse order of declaration.
  delegate->applicationWillTerminate();
  // The controller's queues finish their current script before the players go away.
  delegate.reset();
  options.musicController.reset();
  options.videoServer.reset();
  // Waits for a network completion that may still hold the server, before the main loop goes.
  TVCompanionServer::release(options.tvCompanion);
  return 0;
}

}  // namespace
}  // namespace vornek

int main(int argc, char** argv) { return vornek::run(argc, argv); }
