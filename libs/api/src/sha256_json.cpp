/*
 * Reads SHA-256 digests from JSON, either from a streaming reader or from a value already held.
 * Both routes obtain the string first and share digest_of for parsing.
 */
#include "kel/api/sha256_json.hpp"

namespace kel {
namespace {

// Assigns out only when the text parses; otherwise the parser's error comes back as text.
json::HeldResult digest_of(const std::string& text, Sha256& out) {
  auto digest = parse_sha256(text);
  if (!digest) return std::unexpected(fmt_sha256_error(digest.error()));
  out = *digest;
  return {};
}

}  // namespace

bool read_sha256(json::Reader& reader, Sha256& out) {
  // Peeking first tells the end of input and a wrong type apart, before any of the string is
  // consumed.
  auto c = reader.peek_ws();
  if (!c) return reader.fail_peek("EOF while parsing a value");
  if (*c != '"') return reader.invalid_type("a string");
  std::string text;
  if (!reader.read_string(text)) return false;
  auto digest = digest_of(text, out);
  if (!digest) return reader.fail(std::move(digest.error()));
  return true;
}

json::HeldResult read_held_sha256(const json::Value& v, Sha256& out) {
  std::string text;
  if (auto read = json::read_held_string(v, text); !read) return read;
  return digest_of(text, out);
}

}  // namespace kel
