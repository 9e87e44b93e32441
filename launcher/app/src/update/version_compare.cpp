#include "update/version_compare.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace kel::launcher {
namespace {

bool is_separator(char c) { return c == '.' || c == '-' || c == '+'; }

// The leading pieces that are plain numbers; the first other piece ends the list.
std::vector<std::uint64_t> numeric_prefix(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const std::size_t end = std::find_if(text.begin(), text.end(), is_separator) - text.begin();
    const std::string_view piece = text.substr(0, end);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      break;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) break;  // too large for 64 bits
    numbers.push_back(value);
    if (end == text.size()) break;
    text.remove_prefix(end + 1);
  }
  return numbers;
}

}  // namespace

bool version_newer(std::string_view candidate, std::string_view current) {
  // Lexicographic comparison of the lists: a longer list wins on an equal prefix.
  return numeric_prefix(candidate) > numeric_prefix(current);
}

}  // namespace kel::launcher
