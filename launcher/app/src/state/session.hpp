#pragma once
// The stored sign-in (session.json in the configuration folder). The token is
// kept protected in the file and in plain text in memory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kel/api/user.hpp"
#include "kel/json/json.hpp"
#include "kel/launcher/store_error.hpp"
#include "kel/launcher/token_protection.hpp"

namespace kel::launcher {

struct Session {
  std::string server;
  std::string token;
  User user;
  friend bool operator==(const Session&, const Session&) = default;
};

inline constexpr std::string_view kSessionFile = "session.json";

// The stored session when the file is valid, was written for `builtin_server`
// (byte for byte) and its token can be recovered; else none. A token in the
// protected form that cannot be opened means signed out: it is never handed
// on as if it were the token. Writes nothing.
std::optional<Session> load_session(const std::filesystem::path& config_dir, std::string_view builtin_server,
                                    const TokenProtection& protection);

// With a session: protects the token and replaces session.json; a token that
// cannot be protected fails the save and nothing is written. With none:
// deletes session.json (a missing file or folder counts as done).
std::expected<void, StoreError> save_session(const std::optional<Session>& session,
                                             const std::filesystem::path& config_dir,
                                             const TokenProtection& protection);

}  // namespace kel::launcher

template <>
struct kel::json::Record<kel::launcher::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{
      required("server", &kel::launcher::Session::server),
      required("token", &kel::launcher::Session::token),
      required("user", &kel::launcher::Session::user),
  };
};
