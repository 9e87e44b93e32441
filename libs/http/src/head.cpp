/*
 * Turns raw header lines into fields and searches them by name. Lines must be added in the order
 * received, since each may continue the one before.
 */
#include "kel/http/answer.hpp"

#include "head_lines.hpp"
#include "text.hpp"

namespace kel::http {

const Header* Head::header(std::string_view name) const {
  for (const auto& h : headers)
    if (detail::iequals(h.name, name)) return &h;
  return nullptr;
}

namespace detail {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void HeadLines::add(std::vector<Header>& headers, std::string_view line) {
  if (!line.empty() && is_blank(line.front())) {
    // After a dropped line its continuations are dropped too. The flag also vouches that
    // headers.back() exists, so a caller that clears the list must call restart().
    if (!continues_last_) return;
    const std::string_view more = trim_blanks(line);
    if (more.empty()) return;
    std::string& value = headers.back().value;
    if (!value.empty()) value += ' ';
    value += more;
    return;
  }
  continues_last_ = false;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return;
  headers.push_back(Header{std::string(name), std::string(trim_blanks(line.substr(colon + 1)))});
  continues_last_ = true;
}

bool lists_token(const Head& head, std::string_view name, std::string_view token) {
  for (const auto& h : head.headers) {
    if (!iequals(h.name, name)) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without a comma, substr takes all that is left. "gzip, Chunked" yields "gzip", then
      // "Chunked", which matches "chunked".
      if (iequals(trim_blanks(rest.substr(0, comma)), token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace detail
}  // namespace kel::http
