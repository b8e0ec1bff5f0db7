// What the display tests need of the X server that the stock tools lack
// without a window manager.
//
//   tw-x11 close WINDOW   asks the window (id in decimal or 0x hex) to close,
//                         as a window manager's close button does
//                         (WM_PROTOCOLS / WM_DELETE_WINDOW)
//   tw-x11 compositor     status 0 when a compositing manager runs on the
//                         default screen, 1 when none does
//
// The display comes from DISPLAY; status 2 when it cannot be opened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xlib.h>

namespace {

int close_window(Display* display, const char* id) {
  char* end = nullptr;
  const unsigned long window = std::strtoul(id, &end, 0);
  if (end == id || *end != '\0' || window == 0) {
    std::fprintf(stderr, "tw-x11: not a window id: %s\n", id);
    return 2;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

int compositor(Display* display) {
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
  const bool probe = argc == 2 && std::strcmp(argv[1], "compositor") == 0;
  if (!close && !probe) {
    std::fprintf(stderr, "usage: tw-x11 close WINDOW | tw-x11 compositor\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "tw-x11: cannot open the display\n");
    return 2;
  }
  const int status = close ? close_window(display, argv[2]) : compositor(display);
  XCloseDisplay(display);
  return status;
}
