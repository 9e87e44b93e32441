/*
 * Holds the JSON bodies of a play session's life. A SessionRequest opens the session, the
 * GameSession in the answer supplies the id, and report_session takes that id when playtime is
 * sent.
 */
#pragma once
// Play sessions: the request that opens one, its answer, and the playtime
// report body.

#include <cstdint>
#include <string>
#include <string_view>

#include "kel/api/platform.hpp"
#include "kel/json/json.hpp"

namespace kel {

// A fresh request names linux_x64, because platform{} is the first enumerator; set the platform
// explicitly before sending.
struct SessionRequest {
  std::string launcher_version;
  Platform platform{};
  std::int64_t release_id = 0;
};

// Has room only for the seconds; the session id and the end flag that report_session takes are not
// part of it.
struct SessionReport {
  std::int64_t seconds = 0;
};

struct GameSession {
  std::int64_t session_id = 0;
  // Separate from the account token held in ApiClient; don't swap the two.
  std::string token;  // the session's own token, for the game only
  std::int64_t expires_at = 0;
  std::string channel;
  friend bool operator==(const GameSession&, const GameSession&) = default;
};

}  // namespace kel

template <>
struct kel::json::Record<kel::SessionRequest> {
  static constexpr std::string_view name = "SessionRequest";
  static constexpr auto fields = std::tuple{
      required("launcher_version", &kel::SessionRequest::launcher_version),
      required("platform", &kel::SessionRequest::platform),
      required("release_id", &kel::SessionRequest::release_id),
  };
};

template <>
struct kel::json::Record<kel::SessionReport> {
  static constexpr std::string_view name = "SessionReport";
  static constexpr auto fields = std::tuple{
      required("seconds", &kel::SessionReport::seconds),
  };
};

template <>
struct kel::json::Record<kel::GameSession> {
  static constexpr std::string_view name = "GameSession";
  static constexpr auto fields = std::tuple{
      required("session_id", &kel::GameSession::session_id),
      required("token", &kel::GameSession::token),
      required("expires_at", &kel::GameSession::expires_at),
      required("channel", &kel::GameSession::channel),
  };
};
