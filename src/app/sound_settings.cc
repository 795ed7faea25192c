/*
 * Builds the ordered list of sound settings commands by matching the desktop list against known
 * names, then appending candidates; the order of the pushes is the order of preference. Only the
 * two pavucontrol entries depend on the page.
 */
#include "app/sound_settings.h"

namespace vornek {

namespace {

// Compares whole items, case-sensitively: "ubuntu:GNOME" yields "ubuntu", then "GNOME". An empty
// list matches nothing.
bool desktopIs(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view item = list.substr(0, colon);
    if (item == name) return true;
    // The last item has no colon; without this break, npos + 1 wraps to 0 and the loop never ends.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

// pavucontrol's tabs: 1 playback streams, 2 recording streams, 3 output devices, 4 input devices.
std::string pavucontrolTab(SoundSettingsPage page) {
  switch (page) {
    case SoundSettingsPage::output:
      return "--tab=3";
    case SoundSettingsPage::input:
      return "--tab=4";
    case SoundSettingsPage::streams:
      return "--tab=1";
  }
  return "--tab=3";
}

}  // namespace

std::vector<std::vector<std::string>> soundSettingsCommands(std::string_view currentDesktop,
                                                            SoundSettingsPage page) {
  std::vector<std::vector<std::string>> out;
  const bool gnome = desktopIs(currentDesktop, "GNOME") || desktopIs(currentDesktop, "Unity") ||
                     desktopIs(currentDesktop, "Budgie");
  const bool kde = desktopIs(currentDesktop, "KDE");
  if (gnome) out.push_back({"gnome-control-center", "sound"});
  if (kde) {
    out.push_back({"systemsettings", "kcm_pulseaudio"});
    out.push_back({"kcmshell6", "kcm_pulseaudio"});
    out.push_back({"kcmshell5", "kcm_pulseaudio"});
  }
  // The mixers every desktop can run; pavucontrol opens on the matching tab.
  out.push_back({"pavucontrol", pavucontrolTab(page)});
  out.push_back({"pwvucontrol"});
  out.push_back({"pavucontrol-qt", pavucontrolTab(page)});
  // Last resort elsewhere; GNOME-like desktops already have it first, so it appears once.
  if (!gnome) out.push_back({"gnome-control-center", "sound"});
  if (desktopIs(currentDesktop, "MATE")) {
    // Goes ahead of everything added above.
    out.insert(out.begin(), {"mate-volume-control"});
  }
  return out;
}

}  // namespace vornek
