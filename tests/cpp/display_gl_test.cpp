// What GL the display gives, and so whether the window keeps WebKit's hardware acceleration:
// the renderer rule as a table, and the real probe on an Xvfb display (software GL) and on one
// where EGL finds no driver at all.
#include "shell/display_gl.h"

#include "run_self.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace tressidor::shell;

TEST(DisplayGl, SoftwareRenderers) {
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Mesa DRI swrast", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"Microsoft Basic Render Driver", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

// Run by the test below under xvfb-run; DISPLAY_GL_EXPECT says what the probe must find.
TEST(DisplayGlOnXvfb, Probe) {
  const char* expect = std::getenv("DISPLAY_GL_EXPECT");
  if (!expect) GTEST_SKIP() << "runs under xvfb-run only";
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  GdkDisplay* display = gdk_display_get_default();
  const auto renderer = display_gl_renderer(display);
  if (std::string(expect) == "software") {
    ASSERT_TRUE(renderer.has_value());
    EXPECT_TRUE(is_software_renderer(*renderer)) << *renderer;
  } else {
    EXPECT_FALSE(renderer.has_value()) << *renderer;
  }
  EXPECT_FALSE(display_has_hardware_gl(display));
  // Asked twice, the display still answers the same: the probe lets go of what it took.
  EXPECT_EQ(display_gl_renderer(display), renderer);
}

TEST(DisplayGl, XvfbGivesSoftwareGlOrNone) {
  if (std::getenv("DISPLAY_GL_EXPECT")) GTEST_SKIP();
  struct Case {
    const char* expect;
    const char* env;  // what the inner run's environment adds
  } cases[] = {
      {"software", ""},
      // libglvnd finds no EGL driver at all, as on a display without GL.
      {"none", "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json "},
  };
  for (const auto& c : cases) {
    const auto inner = tressidor::test::run_self(
        std::string("env ") + c.env + "DISPLAY_GL_EXPECT=" + c.expect + " xvfb-run -a -s '-screen 0 640x480x24'",
        "DisplayGlOnXvfb.Probe", 1);
    EXPECT_TRUE(inner.passed) << c.expect << "\n" << inner.output;
  }
}
