#pragma once
// Base64 with the standard alphabet and "=" padding, as the launcher writes
// it (media data addresses, sealed tokens) and reads it (sealed tokens, the
// signed release feed).

#include <optional>
#include <string>
#include <string_view>

namespace kel::launcher {

std::string encode_base64(std::string_view bytes);

// The bytes of a text that is one canonical, padded encoding as a whole;
// none for anything else. Needs libsodium initialised.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace kel::launcher
