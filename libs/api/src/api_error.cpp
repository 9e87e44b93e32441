/*
 * Turns an ApiError into one line of text, choosing the wording by the kind of error.
 */
#include "kel/api/api_error.hpp"

#include <fmt/format.h>

namespace kel {

// std::visit needs an overload for every kind, so a new kind without one does not compile. A
// Server error shows its message alone, without code or status.
std::string fmt_api_error(const ApiError& error) {
  struct Visitor {
    std::string operator()(const ApiError::Unauthorized&) const { return "not signed in"; }
    std::string operator()(const ApiError::Server& e) const { return e.message; }
    std::string operator()(const ApiError::Network& e) const {
      return fmt::format("cannot reach the server: {}", e.text);
    }
    std::string operator()(const ApiError::Decode& e) const { return fmt::format("unexpected response: {}", e.text); }
  };
  return std::visit(Visitor{}, error.kind);
}

}  // namespace kel
