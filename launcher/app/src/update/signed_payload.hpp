#pragma once
// Proving that a feed document was signed by the holder of the feed key.

#include <expected>
#include <string>
#include <string_view>

#include "update/release.hpp"

namespace kel::launcher {

inline constexpr std::string_view kBadFeedKey = "bad update key compiled in";
inline constexpr std::string_view kBadSignature = "bad signature";
inline constexpr std::string_view kSignatureInvalid = "launcher update signature is invalid";

// The payload's bytes once they are proven to be signed by `key_hex` (64
// hexadecimal digits of an Ed25519 public key), or the user's text of the
// first check that failed: the key's digits, the key as a curve point, the
// payload's base64, the signature's digits, the signature itself.
std::expected<std::string, std::string> verified_payload(const SignedManifest& manifest, std::string_view key_hex);

// Canonical standard base64 ("=" padding where the data needs it and nowhere
// else, zero unused bits, no blanks), or a description of the first fault.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

// Whether 32 bytes are the encoding of a point on the Ed25519 curve, as a
// verifier reads a public key (y taken modulo p, x recovered from y).
bool is_ed25519_curve_point(const unsigned char (&key)[32]);

}  // namespace kel::launcher
