#pragma once

// The portal capture's GLib and D-Bus helpers (internal to the portal backend): owning holders
// of GLib's reference-counted objects and errors, and what the desktop's answers carry.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vornek::video::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// The ScreenCast source type of a window.
inline constexpr uint32_t kSourceWindow = 2;

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectDeleter>;

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantRef = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  // No portal process at all, or a portal without the ScreenCast interface (a desktop whose
  // portal backend does not share screens).
  bool isServiceMissing() const;
};

// The window's title in the restore data GNOME keeps in the permission store: (app id, title)
// of each window shared. Other desktops keep other data, or none; then there is no title.
std::optional<std::string> titleFromRestoreData(GVariant* data);

}  // namespace vornek::video::portal
