/*
 * Finds a window by its title on an X display, asks it to close and reads its icon.
 * wait_for_window repeats the recursive search of find_below until it succeeds or time runs out.
 * The functions that take a display name open their own connection and close it before they
 * return, so only the window id passes between them.
 */
#include "support/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>
#include <thread>

namespace kel::test {

namespace {

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Depth first, a window before its children. One with the right title that is not viewable does
// not end the search: its children are still walked.
Window find_below(Display* display, Window from, const char* title) {
  char* name = nullptr;
  if (XFetchName(display, from, &name) != 0 && name != nullptr) {
    const bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, from, &attributes) != 0 && attributes.map_state == IsViewable) return from;
    }
  }
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  // A window that cannot be queried counts as having no match, so the caller's loop goes on to its
  // next sibling.
  if (XQueryTree(display, from, &root_return, &parent_return, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find_below(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

unsigned long find_viewable_window(_XDisplay* display, const char* title) {
  return find_below(display, DefaultRootWindow(display), title);
}

unsigned long wait_for_window(const std::string& display, const std::string& title, std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return 0;
  const auto previous = XSetErrorHandler(&ignore_x_errors);
  const auto until = std::chrono::steady_clock::now() + limit;
  Window found = 0;
  // The walk comes before the clock check, so even a limit of zero gets one full search.
  while ((found = find_viewable_window(d, title.c_str())) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XSync(d, False);  // errors of this walk reach our handler, not the one restored
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return found;
}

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
  // Nonzero says only that Xlib could encode the event, not that the window has closed.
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
    // Width and height take the first two items, so a 16 by 16 image needs 256 of the remaining
    // count - 2. A property with fewer gives no icon.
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
