#include "update/signed_payload.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "state/base64.hpp"

namespace kel::launcher {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Exactly `N` bytes from 2N hexadecimal digits of either case, nothing else.
template <std::size_t N>
bool decode_hex_exact(std::string_view text, unsigned char (&out)[N]) {
  if (text.size() != 2 * N) return false;
  std::size_t length = 0;
  return sodium_hex2bin(out, N, text.data(), text.size(), nullptr, &length, nullptr) == 0 && length == N;
}

// Says what is wrong with a text that the decoder refused.
std::string describe_base64_fault(std::string_view text) {
  const std::size_t first_pad = text.find('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') continue;
    if (kBase64Alphabet.find(c) == std::string_view::npos)
      return fmt::format("invalid base64 symbol {}, offset {}", static_cast<unsigned>(static_cast<unsigned char>(c)), i);
    if (first_pad != std::string_view::npos && i > first_pad)
      return fmt::format("invalid base64 padding: \"=\" at offset {} is followed by data", first_pad);
  }
  if (text.size() % 4 != 0)
    return fmt::format("invalid base64 length {}: the text must be a whole number of four-symbol groups",
                       text.size());
  const std::size_t pads = first_pad == std::string_view::npos ? 0 : text.size() - first_pad;
  if (pads > 2) return fmt::format("invalid base64 padding: {} \"=\" at the end, at most 2 are possible", pads);
  const std::size_t last = text.size() - pads - 1;
  return fmt::format("invalid base64 last symbol {}, offset {}: its unused bits are not zero",
                     static_cast<unsigned>(static_cast<unsigned char>(text[last])), last);
}

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("cannot start the signature library"));
  auto bytes = decode_base64(text);
  if (!bytes) return std::unexpected(describe_base64_fault(text));
  return std::move(*bytes);
}

bool is_ed25519_curve_point(const unsigned char (&key)[32]) {
  // x^2 = (y^2 - 1) / (d y^2 + 1) mod p must have a square root; the sign bit
  // only picks one of the two roots.
  unsigned char y_bytes[32];
  std::copy(std::begin(key), std::end(key), y_bytes);
  y_bytes[31] &= 0x7F;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_lebin2bn(y_bytes, 32, nullptr)), d(BN_new()), u(BN_new()), v(BN_new()), t(BN_new()),
      e(BN_new());
  if (!ctx || !p || !y || !d || !u || !v || !t || !e) return false;
  bool ok = BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  // d = -121665 / 121666
  ok = ok && BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
       BN_set_word(d.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // u = y^2 - 1, v = d y^2 + 1
  ok = ok && BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) && BN_copy(u.get(), t.get()) != nullptr &&
       BN_set_word(e.get(), 1) && BN_mod_sub(u.get(), u.get(), e.get(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), e.get(), p.get(), ctx.get());
  // x^2 = u / v; a square (or zero) when x^2^((p-1)/2) is 1 (or x^2 is 0).
  ok = ok && BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
       BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  if (!ok) return false;
  if (BN_is_zero(t.get())) return true;
  ok = BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 1) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  return ok && BN_is_one(t.get());
}

std::expected<std::string, std::string> verified_payload(const SignedManifest& manifest, std::string_view key_hex) {
  if (!sodium_ready()) return std::unexpected(std::string("cannot start the signature library"));

  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  if (!decode_hex_exact(key_hex, key)) return std::unexpected(std::string(kBadFeedKey));
  // The verifier below folds a key that is no curve point into "invalid
  // signature"; such a key is a fault of the build, told apart here.
  if (!is_ed25519_curve_point(key))
    return std::unexpected(std::string("the feed key is not a valid Ed25519 public key: not a point on the curve"));

  auto payload = decode_base64_strict(manifest.payload);
  if (!payload) return std::unexpected(std::move(payload.error()));

  unsigned char signature[crypto_sign_BYTES];
  if (!decode_hex_exact(manifest.signature, signature)) return std::unexpected(std::string(kBadSignature));

  // Strict verification: S below the group order, neither the key nor R of
  // small order, R recomputed byte for byte.
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                  key) != 0)
    return std::unexpected(std::string(kSignatureInvalid));
  return std::move(*payload);
}

}  // namespace kel::launcher
