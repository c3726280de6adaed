#include "shell/display_gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace tressidor::shell {

namespace {

constexpr std::array<std::string_view, 6> SOFTWARE_RENDERERS = {
    "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "microsoft basic render",
};

EGLDisplay egl_display_of(GdkDisplay* display) {
  if (GDK_IS_X11_DISPLAY(display))
    return eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
  if (GDK_IS_WAYLAND_DISPLAY(display))
    return eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
  return EGL_NO_DISPLAY;  // another backend: no GL that WebKit could use
}

// Makes a small GLES context current on the display and reads its renderer.
std::optional<std::string> renderer_of(EGLDisplay egl) {
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  const EGLint config_wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  const char* extensions = eglQueryString(egl, EGL_EXTENSIONS);
  const bool surfaceless = extensions && std::strstr(extensions, "EGL_KHR_surfaceless_context");
  EGLConfig config = nullptr;
  EGLint found = 0;
  if (!eglChooseConfig(egl, surfaceless ? config_wanted + 2 : config_wanted, &config, 1, &found) || found < 1)
    return std::nullopt;
  const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_wanted);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  EGLSurface surface = EGL_NO_SURFACE;
  if (!surfaceless) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(egl, config, size);
  }
  std::optional<std::string> renderer;
  if ((surfaceless || surface != EGL_NO_SURFACE) && eglMakeCurrent(egl, surface, surface, context)) {
    if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = text;
    eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
  eglDestroyContext(egl, context);
  return renderer;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(SOFTWARE_RENDERERS.begin(), SOFTWARE_RENDERERS.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

std::optional<std::string> display_gl_renderer(GdkDisplay* display) {
  EGLDisplay egl = egl_display_of(display);
  EGLint major = 0, minor = 0;
  if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, &major, &minor)) return std::nullopt;
  auto renderer = renderer_of(egl);
  // Asked before WebKit touches the display, and let go again, so its own use starts afresh.
  eglTerminate(egl);
  eglReleaseThread();
  return renderer;
}

bool display_has_hardware_gl(GdkDisplay* display) {
  const auto renderer = display_gl_renderer(display);
  return renderer && !is_software_renderer(*renderer);
}

}  // namespace tressidor::shell
