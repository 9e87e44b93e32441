#pragma once
#include <string>

namespace kel::test {

// Sends the window the close request that a window manager sends when the
// user closes it (WM_DELETE_WINDOW).
bool send_close_request(const std::string& display, unsigned long window);

}  // namespace kel::test
