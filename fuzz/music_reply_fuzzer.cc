// libFuzzer target for the player status reply parser: any bytes must parse without crashing
// and give a status that encodes as JSON (valid UTF-8 everywhere).
#include <cstddef>
#include <cstdint>
#include <string>

#include "music/music_reply_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  for (const char* source : {"apple-music", "spotify"}) {
    vornek::ParsedMusicReply parsed = vornek::parseMusicReply(reply, source);
    std::string encoded = vornek::musicStatusRunning(source, parsed).dump();
    if (encoded.empty()) __builtin_trap();
  }
  return 0;
}
