// x-events: what a window manager and a user's hands do to a window, for the window tests, on
// the X display in DISPLAY.
//
//   x-events close WINDOW              send WM_DELETE_WINDOW, as a window manager's close does
//   x-events click WINDOW X Y BUTTON   press and release BUTTON at (X, Y) inside WINDOW
//   x-events keys KEYSYM...            press and release each key in turn ("Down", "Return")
//   x-events popups                    print the id of each popup on show (a mapped
//                                      override-redirect window: a menu, a tooltip), one a line
//   x-events pixels WINDOW X Y W H     write what is drawn in the W x H rectangle at (X, Y)
//                                      inside WINDOW to standard output: raw RGB, one byte a
//                                      channel, row by row
//
// WINDOW is an X window id (0x...). Input goes through the XTEST extension, so it reaches
// whatever has the pointer or keyboard grab, a popup menu included. Exits 0 once the events
// have reached the server, 2 on bad arguments, 1 when the display or the window is not there.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage() {
  std::fprintf(stderr, "usage: x-events close WINDOW | click WINDOW X Y BUTTON | keys KEYSYM... | popups | pixels WINDOW X Y W H\n");
  return 2;
}

bool window_exists(Display* dpy, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy, w, &attrs) != 0;
}

int close_window(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  return 0;
}

int click(Display* dpy, Window w, int x, int y, unsigned button) {
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), rx, ry, CurrentTime);
  XSync(dpy, False);
  XTestFakeButtonEvent(dpy, button, True, CurrentTime);
  XTestFakeButtonEvent(dpy, button, False, CurrentTime);
  return 0;
}

int keys(Display* dpy, int n, char** names) {
  for (int i = 0; i < n; ++i) {
    KeySym sym = XStringToKeysym(names[i]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code) {
      std::fprintf(stderr, "x-events: no key %s\n", names[i]);
      return 2;
    }
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
  }
  return 0;
}

int popups(Display* dpy) {
  Window root, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 1;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.override_redirect && attrs.map_state == IsViewable)
      std::printf("0x%lx\n", children[i]);
  }
  if (children) XFree(children);
  return 0;
}

// The shift that brings a colour mask's channel down to its lowest 8 bits.
int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  int bits = 0;
  while (mask & 1) {
    mask >>= 1;
    ++bits;
  }
  return shift + bits - 8;
}

int pixels(Display* dpy, Window w, int x, int y, unsigned width, unsigned height) {
  XImage* img = XGetImage(dpy, w, x, y, width, height, AllPlanes, ZPixmap);
  if (!img) {
    std::fprintf(stderr, "x-events: cannot read the rectangle\n");
    return 1;
  }
  const int rs = mask_shift(img->red_mask), gs = mask_shift(img->green_mask), bs = mask_shift(img->blue_mask);
  const auto channel = [](unsigned long p, unsigned long mask, int shift) {
    p &= mask;
    return static_cast<unsigned char>(shift >= 0 ? p >> shift : p << -shift);
  };
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned col = 0; col < width; ++col) {
      const unsigned long p = XGetPixel(img, static_cast<int>(col), static_cast<int>(row));
      const unsigned char rgb[3] = {channel(p, img->red_mask, rs), channel(p, img->green_mask, gs), channel(p, img->blue_mask, bs)};
      std::fwrite(rgb, 1, 3, stdout);
    }
  }
  XDestroyImage(img);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* what = argv[1];
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x-events: no display\n");
    return 1;
  }
  int rc = 2;
  if (std::strcmp(what, "popups") == 0) {
    rc = argc == 2 ? popups(dpy) : usage();
  } else if (std::strcmp(what, "keys") == 0) {
    rc = argc > 2 ? keys(dpy, argc - 2, argv + 2) : usage();
  } else if ((std::strcmp(what, "close") == 0 && argc == 3) || (std::strcmp(what, "click") == 0 && argc == 6) ||
             (std::strcmp(what, "pixels") == 0 && argc == 7)) {
    Window w = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
    if (!w || !window_exists(dpy, w)) {
      std::fprintf(stderr, "x-events: no window %s\n", argv[2]);
      rc = 1;
    } else if (what[1] == 'l' && what[2] == 'o') {
      rc = close_window(dpy, w);
    } else if (what[0] == 'p') {
      const int width = std::atoi(argv[5]), height = std::atoi(argv[6]);
      rc = width > 0 && height > 0 ? pixels(dpy, w, std::atoi(argv[3]), std::atoi(argv[4]), static_cast<unsigned>(width), static_cast<unsigned>(height)) : usage();
    } else {
      rc = click(dpy, w, std::atoi(argv[3]), std::atoi(argv[4]), static_cast<unsigned>(std::atoi(argv[5])));
    }
  } else {
    rc = usage();
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return rc;
}
