#pragma once
// The one UTF-8 check of the project, and the lossy reading of bytes as text.

#include <cstdint>
#include <string>
#include <string_view>

namespace kel {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as text: every byte that does not start a well-formed sequence
// becomes U+FFFD. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Appends one code point (at most U+10FFFF) in UTF-8.
void push_utf8(std::string& out, std::uint32_t code_point);

}  // namespace kel
