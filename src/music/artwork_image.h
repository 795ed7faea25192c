#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornek {

// Any common picture format, stretched to fill 200 x 200 pixels and encoded as JPEG at quality
// 78; nothing when the bytes are not a picture or the picture is implausibly large.
// Thread safety: any thread.
std::optional<std::string> makeArtworkJpeg(std::string_view bytes);

// The format and size a picture's header declares, read without decoding anything; nothing for
// formats cover art does not come in and for implausible sizes.
struct ArtworkHeader {
  const char* format = "";  // gdk-pixbuf's loader name
  int width = 0;
  int height = 0;
};
std::optional<ArtworkHeader> readArtworkHeader(std::string_view bytes);

inline constexpr int kArtworkSide = 200;
inline constexpr int kArtworkJpegQuality = 78;
// Pictures above this many pixels are refused before they are decoded: a hostile header could
// otherwise ask for gigabytes. 36 MP is a 6000 x 6000 cover, far above any real one.
inline constexpr long long kMaxArtworkPixels = 36'000'000;

}  // namespace vornek
