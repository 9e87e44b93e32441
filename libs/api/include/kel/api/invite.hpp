#pragma once
// What an invite or reset code is worth, before it is redeemed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/json/json.hpp"

namespace kel {

struct InvitePreview {
  bool valid = false;
  std::optional<std::string> preset_username;  // left out when none
  bool reset = false;
  std::vector<std::string> games;
  friend bool operator==(const InvitePreview&, const InvitePreview&) = default;
};

// Compact JSON for the front end.
std::string invite_preview_json(const InvitePreview& preview);

// Keeps only ASCII letters, digits and "-", so the code stays one path segment.
std::string filter_invite_code(std::string_view code);

}  // namespace kel

template <>
struct kel::json::Record<kel::InvitePreview> {
  static constexpr std::string_view name = "InvitePreview";
  static constexpr auto fields = std::tuple{
      required("valid", &kel::InvitePreview::valid),
      optional("preset_username", &kel::InvitePreview::preset_username).omit_if_none(),
      defaulted("reset", &kel::InvitePreview::reset),
      defaulted("games", &kel::InvitePreview::games),
  };
};
