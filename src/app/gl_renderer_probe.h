#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <string>

namespace vornek {

// The GL_RENDERER of an OpenGL ES context made through EGL on `display` (X11 or Wayland), as
// WebKit would get one there; nothing when no context can be made. Takes about 10-40 ms (the
// driver is loaded), so it runs once, before the web view is made.
//
// Threading: main thread.
std::optional<std::string> probeGlRenderer(GdkDisplay* display);

}  // namespace vornek
