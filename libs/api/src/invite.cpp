/*
 * Writes invite previews as compact JSON and reduces a typed invite code to the characters allowed
 * in a request path.
 */
#include "kel/api/invite.hpp"

namespace kel {

std::string invite_preview_json(const InvitePreview& preview) { return json::to_compact(preview); }

// Other characters are dropped, not replaced: " ab/c" gives "abc". The result may be empty.
std::string filter_invite_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

}  // namespace kel
