// libFuzzer target for what a media player announces on the session bus: its properties as a
// serialized GetAll dictionary (a{sv}), read into a snapshot and mapped to the status the page
// and the TVs see, for both cards. Any bytes must give a status that encodes as JSON (valid
// UTF-8 everywhere) with a volume within 0-100.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "music/mpris_player_host.h"
#include "music/player_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vornek::PlayerSnapshot snapshot = vornek::MprisPlayerHost::snapshotFromProperties(bytes);
  for (const char* source : {"apple-music", "spotify"}) {
    vornek::PlayerStatus status = vornek::playerStatusOf(snapshot, source);
    if (status.volume && (*status.volume < 0 || *status.volume > 100)) __builtin_trap();
    if (vornek::musicStatusRunning(source, status).dump().empty()) __builtin_trap();
  }
  return 0;
}
