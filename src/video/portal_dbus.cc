/*
 * Interprets what D-Bus hands back to the portal capture: whether an error means that screen
 * sharing is not offered at all, and which window title the stored restore data holds. Data of an
 * unexpected shape yields no title, since each variant's type is checked before it is unpacked.
 */
#include "video/portal_dbus.h"

#include <cstring>

#include "video/video_text.h"

namespace vornek::video::portal {

// Without an error the answer is false. Other errors, such as a timeout, also give false, so
// callers can tell an absent service from a failed call.
bool ErrorHolder::isServiceMissing() const {
  if (!error) return false;
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

std::optional<std::string> titleFromRestoreData(GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(suv)"))) return std::nullopt;
  const char* vendor = nullptr;
  guint32 version = 0;
  GVariant* inner = nullptr;
  // "&s" borrows the vendor text from the data, while "v" hands over a new reference that innerRef
  // must release.
  g_variant_get(data, "(&suv)", &vendor, &version, &inner);
  VariantRef innerRef(inner);
  if (std::strcmp(vendor, "GNOME") != 0 ||
      !g_variant_is_of_type(inner, G_VARIANT_TYPE("(xxa(uuv))"))) {
    return std::nullopt;
  }
  VariantRef streams(g_variant_get_child_value(inner, 2));
  for (gsize i = 0; i < g_variant_n_children(streams.get()); ++i) {
    VariantRef stream(g_variant_get_child_value(streams.get(), i));
    guint32 id = 0, type = 0;
    GVariant* source = nullptr;
    g_variant_get(stream.get(), "(uuv)", &id, &type, &source);
    VariantRef sourceRef(source);
    // Streams that are not windows or whose title is blank are passed over, so titles "  " and "
    // Notes " give "Notes".
    if (type == kSourceWindow && g_variant_is_of_type(source, G_VARIANT_TYPE("(ss)"))) {
      const char* app = nullptr;
      const char* title = nullptr;
      g_variant_get(source, "(&s&s)", &app, &title);
      std::string t = trimWhitespace(repairUtf8(title));
      if (!t.empty()) return t;
    }
  }
  return std::nullopt;
}

}  // namespace vornek::video::portal
