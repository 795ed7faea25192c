/*
 * Turns the raw windows of a WindowSource into the short, ordered list a user chooses from, and
 * settles which window is captured and at what size. listCapturableWindows filters, titles, ranks
 * and cuts the list; picking and cycling then work on that result, so a window it filtered out
 * can't be captured by asking for its id. Application names are compared whole and in lower case,
 * by class or by instance. The functions keep no state between calls, so callers pass in the
 * current options and windows each time.
 */
#include "video/window_selection.h"

#include <algorithm>
#include <cmath>

#include "video/video_text.h"

namespace vornek::video {

namespace {

// Player applications, best first, by the WM_CLASS names they set (class or instance, compared
// in lower case). A window of one of these is listed even without a title, and ranks by its
// position; every other application ranks 10, so the last two (a media-centre front end and
// mpv, whose windows are usually named after the file) rank after an unlisted application's.
struct PreferredPlayer {
  std::vector<std::string_view> names;
};
// Built once, on the first call. The order is the ranking: inserting an entry moves the later ones
// down and can push one past kOtherAppRank, behind unlisted applications.
const std::vector<PreferredPlayer>& preferredPlayers() {
  static const std::vector<PreferredPlayer> kPlayers = {
      {{"firefox", "firefox-esr", "navigator", "librewolf"}},   // 1
      {{"google-chrome", "google-chrome-stable"}},              // 2
      {{"chromium", "chromium-browser"}},                       // 3
      {{"brave-browser", "brave"}},                             // 4
      {{"microsoft-edge", "vivaldi-stable", "opera"}},          // 5
      {{"vlc"}},                                                // 6
      {{"totem", "org.gnome.totem"}},                           // 7: GNOME Videos
      {{"celluloid", "io.github.celluloid_player.celluloid"}},  // 8
      {{"smplayer", "haruna", "dragonplayer"}},                 // 9
      {{"epiphany", "org.gnome.epiphany"}},                     // 10: GNOME Web
      {{"plexmediaplayer", "plex", "kodi"}},                    // 11
      {{"mpv"}},                                                // 12
  };
  return kPlayers;
}

// Desktop furniture and file managers: their windows are never what a TV wants to show.
constexpr std::string_view kExcludedOwners[] = {
    "nautilus",    "org.gnome.nautilus",
    "dolphin",     "thunar",
    "nemo",        "nemo-desktop",
    "caja",        "pcmanfm",
    "pcmanfm-qt",  "plasmashell",
    "gnome-shell", "xfce4-panel",
    "xfdesktop",   "xfce4-notifyd",
    "lxpanel",     "lxqt-panel",
    "mate-panel",  "tint2",
    "polybar",     "plank",
    "conky",       "xfwm4",
    "openbox",     "desktop_window",
    "vornek-eq",
};

// Lower is better. A matching word in the title gives 0 and so beats every player, whatever
// application owns the window. Position 10 equals kOtherAppRank, so that entry ties with unlisted
// applications and area decides between them.
int rankOf(const std::string& title, const ShareableWindow& w) {
  std::string t = lowerAscii(title);
  if (t.find("youtube") != t.npos || t.find("vimeo") != t.npos || t.find("video") != t.npos) {
    return 0;
  }
  if (t.find("concert") != t.npos) return 0;
  if (auto p = preferredPlayerPosition(w.appName.value_or(""), w.appInstance)) return *p;
  return kOtherAppRank;
}

}  // namespace

std::string captureStoppedMessage(std::string_view description) {
  return "Window capture stopped (" + std::string(description) + ").";
}

std::optional<int> preferredPlayerPosition(std::string_view appName, std::string_view instance) {
  std::string a = lowerAscii(appName), i = lowerAscii(instance);
  const auto& players = preferredPlayers();
  for (size_t p = 0; p < players.size(); ++p) {
    for (auto n : players[p].names) {
      // The position counts from 1, which leaves 0 free for title matches. The class
      // "Google-chrome" is lowered to "google-chrome" and gives 2.
      if ((!a.empty() && a == n) || (!i.empty() && i == n)) return static_cast<int>(p + 1);
    }
  }
  return std::nullopt;
}

bool isExcludedOwner(std::string_view appName, std::string_view instance) {
  std::string a = lowerAscii(appName), i = lowerAscii(instance);
  for (auto n : kExcludedOwners) {
    if (a == n || (!i.empty() && i == n)) return true;
  }
  return false;
}

int64_t roundedDimension(double v) {
  // NaN would pass through clamp unchanged, and converting it or an out-of-range double to an
  // integer is undefined, so both are dealt with before the cast. A size of 0 then fails the
  // minimum in listCapturableWindows.
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::round(std::clamp(v, -1e15, 1e15)));
}

std::vector<WindowOption> listCapturableWindows(const std::vector<ShareableWindow>& windows) {
  struct Ranked {
    WindowOption option;
    int rank;
  };
  std::vector<Ranked> ranked;
  for (const auto& w : windows) {
    // Windows without an owner end here; the code below dereferences appName without asking again.
    if (!w.onScreen || w.layer != 0 || !w.appName || w.ownProcess) continue;
    if (isExcludedOwner(*w.appName, w.appInstance)) continue;
    // The limits apply to rounded sizes: 279.5 counts as 280 and stays, 159.4 counts as 159 and is
    // dropped.
    int64_t width = roundedDimension(w.width), height = roundedDimension(w.height);
    if (width < 280 || height < 160) continue;
    // Repair comes first because trimming and firstCharacters look for code point borders and
    // count on valid UTF-8.
    std::string title = trimWhitespace(repairUtf8(w.title.value_or("")));
    if (title.empty()) {
      if (!preferredPlayerPosition(*w.appName, w.appInstance)) continue;
      title = repairUtf8(*w.appName);
    }
    // Ranks by the full title, before the cut to 80 characters, so "YouTube" at the end of a long
    // title still counts.
    int rank = rankOf(title, w);
    ranked.push_back(
        {{w.number, firstCharacters(title, 80), repairUtf8(*w.appName), width, height}, rank});
  }
  // Stable, so windows of equal rank and area keep the order in which the source gave them.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.option.width * a.option.height > b.option.width * b.option.height;
  });
  std::vector<WindowOption> out;
  // Cut only after sorting, so that the windows dropped are the lowest ranked ones.
  for (size_t i = 0; i < ranked.size() && i < kMaxListedWindows; ++i) {
    out.push_back(std::move(ranked[i].option));
  }
  return out;
}

std::optional<ShareableWindow> pickCaptureWindow(std::optional<uint32_t> requested,
                                                 const std::vector<WindowOption>& options,
                                                 const std::vector<ShareableWindow>& windows) {
  // Looks the id up in the current windows, since an option may name a window that has closed
  // since the list was made.
  auto shareable = [&](uint32_t id) -> std::optional<ShareableWindow> {
    for (const auto& w : windows) {
      if (w.number == id) return w;
    }
    return std::nullopt;
  };
  if (requested) {
    bool listed = std::any_of(options.begin(), options.end(),
                              [&](const WindowOption& o) { return o.id == *requested; });
    // A requested window that is unlisted or gone falls through to the first option instead of
    // failing.
    if (listed) {
      if (auto w = shareable(*requested)) return w;
    }
  }
  if (options.empty()) return std::nullopt;
  return shareable(options.front().id);
}

std::optional<uint32_t> nextWindowForCycle(std::optional<uint32_t> active,
                                           const std::vector<WindowOption>& options) {
  if (options.empty()) return std::nullopt;
  if (active) {
    for (size_t i = 0; i < options.size(); ++i) {
      // The remainder wraps the last entry to the first: with two options, index 1 gives (1 + 1) %
      // 2 = 0. A single option follows itself.
      if (options[i].id == *active) return options[(i + 1) % options.size()].id;
    }
  }
  return options.front().id;
}

CaptureSize captureSize(double windowWidth, double windowHeight) {
  auto whole = [](double v) -> int64_t {
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::trunc(std::clamp(v, -1e9, 1e9)));
  };
  // Small windows are raised to the minimum before scaling, which also keeps the divisors below
  // from being zero.
  double w = static_cast<double>(std::max<int64_t>(whole(windowWidth), 320));
  double h = static_cast<double>(std::max<int64_t>(whole(windowHeight), 180));
  // The tighter bound wins, and 1.0 prevents enlarging. 3000 x 500 gives min(1.44, 0.427, 1), so
  // the size becomes 1280 x 213.3.
  double s = std::min({720.0 / h, 1280.0 / w, 1.0});
  auto side = [](double v, int floor) {
    // Clearing the lowest bit rounds down to even, so 213 becomes 212. The floor is applied last
    // and can break the proportions: 1000 x 3000 scales to 240 x 720 and ends as 320 x 720.
    int64_t r = static_cast<int64_t>(std::llround(v)) & ~int64_t{1};
    return static_cast<int>(std::max<int64_t>(r, floor));
  };
  return {side(w * s, 320), side(h * s, 180)};
}

}  // namespace vornek::video
