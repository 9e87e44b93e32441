#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel::test {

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
