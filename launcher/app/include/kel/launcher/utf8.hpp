#pragma once
#include <string_view>

namespace kel::launcher {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

}  // namespace kel::launcher
