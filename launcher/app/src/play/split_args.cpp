/*
 * Splits text in one pass, decoding a character at a time only to classify it and copying its
 * original bytes, so malformed input reaches the word unchanged. The open word, its `started` mark
 * and the open quote carry over between characters.
 */
#include "play/split_args.hpp"

#include <optional>

#include "kel/base/utf8.hpp"

namespace kel::launcher {

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A byte that starts no well-formed sequence stands for itself and is never
// white space.
std::size_t next_char(std::string_view text, std::size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length, and the payload bits are gathered below: C2 A0 has length 2,
  // 0xC2 & 0x1F is 2, and 2 << 6 | 0x20 gives 0xA0, a no-break space.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) {
    c = 0xFFFD;
    return 1;
  }
  char32_t value = len == 1 ? b : b & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  c = value;
  return len;
}

}  // namespace

std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Set by an opening quote, so that an empty pair still counts as a word while `word` is empty.
  bool started = false;
  std::optional<char> quote;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t len = next_char(text, i, c);
    std::string_view unit = text.substr(i, len);
    i += len;
    if (quote) {
      if (c == static_cast<unsigned char>(*quote)) quote.reset();
      else word += unit;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = static_cast<char>(c);
      started = true;
    } else if (is_white_space(c)) {
      if (started || !word.empty()) {
        words.push_back(std::move(word));
        // A moved-from string has unspecified contents, so it is emptied before reuse.
        word.clear();
        started = false;
      }
    } else {
      word += unit;
    }
  }
  if (started || !word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace kel::launcher
