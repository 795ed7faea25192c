#include "music/artwork_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <turbojpeg.h>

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

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

std::optional<std::string> makeArtworkJpeg(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  std::unique_ptr<GdkPixbufLoader, ObjectUnref> loader(gdk_pixbuf_loader_new());
  LoaderState state;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &state);
  GError* error = nullptr;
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
