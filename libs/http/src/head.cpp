#include "kel/http/answer.hpp"

#include "text.hpp"

namespace kel::http {

const Header* Head::header(std::string_view name) const {
  for (const auto& h : headers)
    if (detail::iequals(h.name, name)) return &h;
  return nullptr;
}

}  // namespace kel::http
