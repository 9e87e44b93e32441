#pragma once
// The blocking client of the game server's JSON API. A copy owns its base
// address and token and shares the agent (configuration and connection
// pool) with the client it was copied from.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kel/api/api_error.hpp"
#include "kel/api/game_detail.hpp"
#include "kel/api/http_agent.hpp"
#include "kel/api/invite.hpp"
#include "kel/api/library.hpp"
#include "kel/api/net_selftest.hpp"
#include "kel/api/plan.hpp"
#include "kel/api/platform.hpp"
#include "kel/api/session.hpp"
#include "kel/api/user.hpp"
#include "kel/http/memory_body.hpp"
#include "kel/json/json.hpp"

namespace kel {

struct ApiClient {
  std::string base_url;              // every trailing "/" removed
  std::optional<std::string> token;  // sent as "Bearer {}"; "Bearer " when none
  std::shared_ptr<const http::Agent> agent;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// A request's outcome with its body in memory.
using HttpOutcome = std::expected<http::Response, http::Failure>;

// Success bodies, error bodies and media files are never held beyond these.
inline constexpr std::size_t kSuccessBodyLimit = 64u << 20;
inline constexpr std::size_t kErrorBodyLimit = 10u << 20;
inline constexpr std::size_t kMediaBodyLimit = 8u << 20;

ApiClient new_api_client(std::string base_url, std::optional<std::string> token);
// The same with a given agent (tests use one with shorter time-outs).
ApiClient new_api_client(std::string base_url, std::optional<std::string> token,
                         std::shared_ptr<const http::Agent> agent);
void set_token(ApiClient& client, std::optional<std::string> token);

// --- the generic operations
ApiResult<json::Value> get_json(const ApiClient& client, std::string_view path);
ApiResult<void> post_no_content(const ApiClient& client, std::string_view path, const json::Value& body);
ApiResult<AuthResponse> read_auth_response(HttpOutcome outcome);

// --- sign-in
ApiResult<User> api_login(ApiClient& client, std::string username, std::string password);
ApiResult<User> api_redeem(ApiClient& client, const RedeemRequest& request);
// Clears the token afterwards, whatever the outcome.
ApiResult<void> api_logout(ApiClient& client);

// --- reads
ApiResult<InvitePreview> fetch_invite_preview(const ApiClient& client, std::string_view code);
ApiResult<Library> fetch_library(const ApiClient& client);
ApiResult<GameDetail> fetch_game_detail(const ApiClient& client, std::string_view game_id);
ApiResult<MediaFile> fetch_media(const ApiClient& client, std::string_view sha);
ApiResult<MediaFile> get_bytes(const ApiClient& client, std::string_view path);
ApiResult<Plan> fetch_plan(const ApiClient& client, std::int64_t release_id, Platform platform,
                           const PlanRequest& request);

// --- play sessions
ApiResult<GameSession> create_session(const ApiClient& client, std::string_view game_id, std::int64_t release_id,
                                      Platform platform);
// Every 2xx answer counts as accepted, whatever its body: the server has
// counted the seconds, and sending them again would count them twice.
ApiResult<void> report_session(const ApiClient& client, std::int64_t session_id, std::int64_t seconds, bool end);

// --- network self-test
ApiResult<NetSelfTest> net_selftest(const ApiClient& client);

}  // namespace kel
