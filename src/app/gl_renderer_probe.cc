/*
 * Learns the GL renderer's name by building a throwaway OpenGL ES 2 context on a 1 by 1 off-screen
 * surface, so no window is needed. The display comes from the GDK backend in use, and everything
 * made here is torn down again before the name is returned.
 */
#include "app/gl_renderer_probe.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace vornek {

namespace {

EGLDisplay eglDisplayFor(GdkDisplay* display) {
  // libepoxy aborts the process if an EGL call finds no EGL library, so this test has to come
  // first.
  if (!epoxy_has_egl()) return EGL_NO_DISPLAY;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    return eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display),
                                    nullptr);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return eglGetPlatformDisplayEXT(EGL_PLATFORM_WAYLAND_KHR,
                                    gdk_wayland_display_get_wl_display(display), nullptr);
  }
#endif
  (void)display;
  return EGL_NO_DISPLAY;
}

}  // namespace

std::optional<std::string> probeGlRenderer(GdkDisplay* display) {
  EGLDisplay egl = eglDisplayFor(display);
  if (egl == EGL_NO_DISPLAY) return std::nullopt;
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(egl, &major, &minor)) return std::nullopt;
  std::optional<std::string> renderer;
  const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  const EGLint surfaceAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // eglChooseConfig also succeeds when nothing matches, so the count is checked too.
  if (eglBindAPI(EGL_OPENGL_ES_API) &&
      eglChooseConfig(egl, configAttributes, &config, 1, &configs) && configs > 0) {
    EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, contextAttributes);
    EGLSurface surface = eglCreatePbufferSurface(egl, config, surfaceAttributes);
    if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE &&
        eglMakeCurrent(egl, surface, surface, context)) {
      if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) {
        // Copied into the string now, because the driver's text need not outlive eglTerminate.
        renderer = name;
      }
      // A context that is still current is only marked for deletion, so it is unbound before the
      // destroy calls.
      eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(egl, context);
  }
  // WebKit initialises the display again when it needs it.
  eglTerminate(egl);
  // Drops this thread's EGL state, including the API bound above.
  eglReleaseThread();
  return renderer;
}

}  // namespace vornek
