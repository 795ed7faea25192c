#include "music/artwork_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>

namespace vornek {

namespace {

struct LoaderState {
  bool tooLarge = false;
};

void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer user) {
  auto* state = static_cast<LoaderState*>(user);
  if (width <= 0 || height <= 0 || static_cast<long long>(width) * height > kMaxArtworkPixels) {
    state->tooLarge = true;
    // Decode to a token size instead; the result is discarded.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t littleEndian16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
int32_t littleEndian32(const unsigned char* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                              uint32_t(p[3]) << 24);
}

bool plausibleSize(long long width, long long height) {
  return width > 0 && height > 0 && width * height <= kMaxArtworkPixels;
}

}  // namespace

std::optional<ArtworkHeader> readArtworkHeader(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  ArtworkHeader h;
  if (n >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const int rc = tjDecompressHeader3(tj, b, static_cast<unsigned long>(n), &width, &height,
                                       &subsampling, &colorspace);
    tjDestroy(tj);
    if (rc != 0) return std::nullopt;
    h = {"jpeg", width, height};
  } else if (n >= 24 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
             bytes.substr(12, 4) == "IHDR") {
    const uint32_t width = bigEndian32(b + 16), height = bigEndian32(b + 20);
    if (width > INT32_MAX || height > INT32_MAX) return std::nullopt;
    h = {"png", static_cast<int>(width), static_cast<int>(height)};
  } else if (n >= 10 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) {
    h = {"gif", static_cast<int>(littleEndian16(b + 6)), static_cast<int>(littleEndian16(b + 8))};
  } else if (n >= 26 && b[0] == 'B' && b[1] == 'M') {
    const int32_t dibSize = littleEndian32(b + 14);
    if (dibSize == 12) {
      h = {"bmp", static_cast<int>(littleEndian16(b + 18)),
           static_cast<int>(littleEndian16(b + 20))};
    } else if (dibSize >= 40) {
      const int32_t width = littleEndian32(b + 18), height = littleEndian32(b + 22);
      // Negative height means top-down rows, not a smaller picture.
      if (height == INT32_MIN) return std::nullopt;
      h = {"bmp", width, height < 0 ? -height : height};
    } else {
      return std::nullopt;
    }
  } else {
    // Covers come as JPEG or PNG, now and then GIF or BMP. The other formats gdk-pixbuf knows
    // (PNM, TIFF, ICO, TGA, XPM, ...) are never cover art, and some of their loaders allocate
    // the whole picture before anyone may look at its size.
    return std::nullopt;
  }
  if (!plausibleSize(h.width, h.height)) return std::nullopt;
  return h;
}

namespace {

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

std::optional<std::string> makeArtworkJpeg(std::string_view bytes) {
  const auto header = readArtworkHeader(bytes);
  if (!header) return std::nullopt;
  // The loader is the one for the format the header was read as, so gdk-pixbuf cannot sniff
  // the bytes as something whose size nobody checked.
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, ObjectUnref> loader(
      gdk_pixbuf_loader_new_with_type(header->format, &error));
  if (!loader) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  LoaderState state;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &state);
  bool ok = true;
  // Written in pieces so a refusal stops the feed early.
  constexpr size_t kChunk = 64 * 1024;
  for (size_t at = 0; at < bytes.size() && ok && !state.tooLarge; at += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at),
                                 n, &error);
  }
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? &error : nullptr) && ok;
  if (error) g_error_free(error);
  if (!ok || state.tooLarge) return std::nullopt;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return std::nullopt;

  std::unique_ptr<GdkPixbuf, ObjectUnref> scaled(
      gdk_pixbuf_scale_simple(decoded, kArtworkSide, kArtworkSide, GDK_INTERP_HYPER));
  if (!scaled) return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(scaled.get());
  if (gdk_pixbuf_get_bits_per_sample(scaled.get()) != 8 || (channels != 3 && channels != 4)) {
    return std::nullopt;
  }
  tjhandle tj = tjInitCompress();
  if (!tj) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, gdk_pixbuf_read_pixels(scaled.get()), kArtworkSide,
                       gdk_pixbuf_get_rowstride(scaled.get()), kArtworkSide,
                       channels == 4 ? TJPF_RGBA : TJPF_RGB, &jpeg, &size, TJSAMP_420,
                       kArtworkJpegQuality, TJFLAG_ACCURATEDCT);
  std::optional<std::string> out;
  if (rc == 0 && jpeg) out = std::string(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

}  // namespace vornek
