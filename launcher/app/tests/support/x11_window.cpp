#include "support/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kel::test {

bool send_close_request(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
  XCloseDisplay(d);
  return sent != 0;
}

std::optional<WindowIcon> window_icon(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<WindowIcon> icon;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count >= 2) {
    // Xlib hands 32-bit items as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    WindowIcon image{items[0], items[1], {}};
    if (image.width * image.height <= count - 2) {
      for (unsigned long i = 0; i < image.width * image.height; ++i)
        image.argb.push_back(static_cast<std::uint32_t>(items[2 + i]));
      icon = std::move(image);
    }
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
  return icon;
}

}  // namespace kel::test
