#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace kel::test {

// One walk of the window tree from the root: the viewable window whose name
// (WM_NAME) is `title`, or 0. A window that goes away during the walk is
// passed over only when the caller has set an X error handler that ignores
// errors, as wait_for_window does: Xlib's own ends the process.
unsigned long find_viewable_window(_XDisplay* display, const char* title);

// Walks the tree every 50 ms until the window shows or `limit` passes; 0 if
// it never did. Windows that come and go while it walks (toolkits open
// short-lived ones at start-up) are passed over, unlike `xdotool search`,
// which exits at the first one that vanishes under it.
unsigned long wait_for_window(const std::string& display, const std::string& title, std::chrono::milliseconds limit);

// Sends the window the close request that a window manager sends when the
// user closes it (WM_DELETE_WINDOW).
bool send_close_request(const std::string& display, unsigned long window);

struct WindowIcon {
  unsigned long width = 0;
  unsigned long height = 0;
  std::vector<std::uint32_t> argb;  // row by row
};
// The first image of the window's icon property (_NET_WM_ICON), or none.
std::optional<WindowIcon> window_icon(const std::string& display, unsigned long window);

}  // namespace kel::test
