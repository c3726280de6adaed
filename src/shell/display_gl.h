#pragma once
// What GL the display gives. Where it is rendered in software (Xvfb, virtual machines, remote
// desktops) WebKit's accelerated compositing runs on the CPU and holds a few hundred MiB in the
// web process for nothing, so the window turns it off there; on a real GPU WebKit keeps its
// default.
#include <optional>
#include <string>
#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace tressidor::shell {

// True when a GL renderer string names a software rasteriser (llvmpipe, softpipe, swrast, ...).
bool is_software_renderer(std::string_view renderer);

// The renderer string of an EGL context on the display; nothing when the display gives no GL.
std::optional<std::string> display_gl_renderer(GdkDisplay* display);

// Whether hardware acceleration would run on a GPU: GL there, and not a software one.
bool display_has_hardware_gl(GdkDisplay* display);

}  // namespace tressidor::shell
