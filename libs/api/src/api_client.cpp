/*
 * Sends the client's requests and turns each answer into a typed value or an ApiError. An endpoint
 * builds a path and perhaps a JSON body, send adds the token and headers, and successful_answer
 * sorts the outcome by status. Record endpoints then pass through json_answer_body and the
 * decoder, whereas get_bytes and report_session stop at successful_answer and apply body rules of
 * their own. The shared state is the caller's ApiClient: signing in and out change its token, and
 * the next request carries whatever is there.
 */
#include "kel/api/api_client.hpp"

#include <fmt/format.h>

#include "answer_rules.hpp"
#include "kel/base/version.hpp"

namespace kel {
namespace api_detail {
namespace {

ApiError network(std::string text) { return ApiError{ApiError::Network{std::move(text)}}; }
ApiError decode(std::string text) { return ApiError{ApiError::Decode{std::move(text)}}; }

// The body of an error answer gives the server's code and message when it
// reads as an ErrorBody; anything else leaves both empty.
ApiError server_error(const http::Response& response) {
  ErrorBody body;
  // A body that broke off or passed its limit is not parsed, so the error then rests on the status
  // alone.
  if (response.body_state == http::BodyState::complete) {
    if (auto parsed = json::read_json<ErrorBody>(response.body)) body = std::move(*parsed);
  }
  // An empty message is replaced by one naming the status, so a 404 with an HTML page reads
  // "server answered 404" with an empty code. A code that came without a message is kept.
  std::string message =
      body.message.empty() ? fmt::format("server answered {}", response.status) : std::move(body.message);
  return ApiError{ApiError::Server{std::move(body.error), std::move(message), response.status}};
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A token is sent inside a header line; a line break in it would forge
// further headers.
bool fits_in_header(std::string_view token) {
  // NUL is refused along with CR and LF. An empty token passes.
  for (char c : token)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

std::optional<std::size_t> json_body_limit(std::uint16_t status) {
  // 401 must be tested before the general error branch, or it would get the error limit and its
  // body would be read.
  if (status == 401) return std::nullopt;
  if (!is_success(status)) return kErrorBodyLimit;
  return kSuccessBodyLimit;
}

// A refusal here has the same form as a transport failure, so successful_answer reports both as
// Network errors.
HttpOutcome send(const ApiClient& client, std::string_view method, std::string_view path, const json::Value* body,
                 const http::BodyLimit& limit) {
  // Without a token the reference binds to an empty temporary, which lives as long as the
  // reference does. The Authorization line is then still sent, with nothing after "Bearer ".
  const std::string& token = client.token ? *client.token : std::string();
  if (!fits_in_header(token)) return std::unexpected(http::Failure{"the sign-in token holds a line break"});
  if (!client.agent) return std::unexpected(http::Failure{"no HTTP agent"});
  http::Request request;
  request.method = std::string(method);
  request.url = client.base_url + std::string(path);
  request.headers.push_back("Authorization: Bearer " + token);
  // A null body sends neither content nor a Content-Type header. An empty object is a body and
  // sends both.
  if (body != nullptr) {
    request.body = json::write_pretty(*body);
    request.headers.emplace_back("Content-Type: application/json; charset=utf-8");
  }
  return http::fetch(*client.agent, request, limit);
}

// 401 is picked out before the success test, since it would otherwise become a Server error. An
// error status wins over the state of its body: a broken 500 is still a Server error.
std::expected<http::Response, ApiError> successful_answer(HttpOutcome outcome) {
  if (!outcome) return std::unexpected(network(std::move(outcome.error().text)));
  if (outcome->status == 401) return std::unexpected(ApiError{ApiError::Unauthorized{}});
  if (!is_success(outcome->status)) return std::unexpected(server_error(*outcome));
  return std::move(*outcome);
}

std::expected<DecodableBody, ApiError> json_answer_body(HttpOutcome outcome) {
  auto response = successful_answer(std::move(outcome));
  if (!response) return std::unexpected(std::move(response.error()));
  // A 204 carries no content, so JSON null stands in for it. Readers that accept null succeed, and
  // a record type fails in the decoder with a message naming the record.
  if (response->status == 204) return DecodableBody{"null", true};
  if (response->body_state != http::BodyState::complete) return std::unexpected(decode(std::move(response->body_error)));
  return DecodableBody{std::move(response->body), false};
}

ApiError decode_error(const json::Error& error, bool no_content) {
  return decode(no_content ? error.display() : "json: " + error.display());
}

}  // namespace api_detail

using api_detail::read_json_answer;
using api_detail::request_json;

// Uses the default agent, which takes its proxies from the environment; the other overload accepts
// a ready-made agent.
ApiClient new_api_client(std::string base_url, std::optional<std::string> token) {
  return new_api_client(std::move(base_url), std::move(token), build_http_agent());
}

ApiClient new_api_client(std::string base_url, std::optional<std::string> token,
                         std::shared_ptr<const http::Agent> agent) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return ApiClient{std::move(base_url), std::move(token), std::move(agent)};
}

void set_token(ApiClient& client, std::optional<std::string> token) { client.token = std::move(token); }

ApiResult<json::Value> get_json(const ApiClient& client, std::string_view path) {
  return request_json<json::Value>(client, "GET", path, nullptr);
}

// The answer must be null or a 204. Any other JSON, such as {}, is a Decode error even when the
// status is 200.
ApiResult<void> post_no_content(const ApiClient& client, std::string_view path, const json::Value& body) {
  auto result = request_json<json::Unit>(client, "POST", path, &body);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

ApiResult<AuthResponse> read_auth_response(HttpOutcome outcome) {
  return read_json_answer<AuthResponse>(std::move(outcome));
}

namespace {

// The request goes out with the token the client already holds. That token is replaced only once
// the whole answer has decoded, so a failed sign-in leaves it as it was.
ApiResult<User> sign_in(ApiClient& client, std::string_view path, const json::Value& body) {
  auto auth = read_auth_response(api_detail::send(client, "POST", path, &body, &api_detail::json_body_limit));
  if (!auth) return std::unexpected(std::move(auth.error()));
  client.token = std::move(auth->token);
  return std::move(auth->user);
}

}  // namespace

ApiResult<User> api_login(ApiClient& client, std::string username, std::string password) {
  LoginRequest request{std::move(username), std::move(password)};
  return sign_in(client, "/api/v1/auth/login", json::to_value(request));
}

ApiResult<User> api_redeem(ApiClient& client, const RedeemRequest& request) {
  return sign_in(client, "/api/v1/auth/redeem", json::to_value(request));
}

// The request must go first because it needs the token. The token is then dropped whatever the
// outcome, so a caller can get an error and still be signed out locally.
ApiResult<void> api_logout(ApiClient& client) {
  auto result = post_no_content(client, "/api/v1/auth/logout", json::Value::object());
  client.token.reset();
  return result;
}

// The filtered code holds only letters, digits and hyphens, so it needs no percent encoding. If
// nothing is left, the path ends in "/invites/".
ApiResult<InvitePreview> fetch_invite_preview(const ApiClient& client, std::string_view code) {
  return request_json<InvitePreview>(client, "GET", "/api/v1/invites/" + filter_invite_code(code), nullptr);
}

ApiResult<Library> fetch_library(const ApiClient& client) {
  return request_json<Library>(client, "GET", "/api/v1/library", nullptr);
}

ApiResult<GameDetail> fetch_game_detail(const ApiClient& client, std::string_view game_id) {
  return request_json<GameDetail>(client, "GET", "/api/v1/games/" + encode_path_segment(game_id), nullptr);
}

ApiResult<MediaFile> fetch_media(const ApiClient& client, std::string_view sha) {
  return get_bytes(client, "/api/v1/media/" + encode_path_segment(sha));
}

namespace {

// The header's value when it is plain visible text (tabs allowed).
std::string media_content_type(const http::Response& response) {
  // A missing header and one with a control or non-ASCII byte both give the generic type. An empty
  // value passes the loop and is returned empty.
  const http::Header* header = response.header("Content-Type");
  if (header == nullptr) return "application/octet-stream";
  for (char ch : header->value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != 9 && (c < 32 || c > 126)) return "application/octet-stream";
  }
  return header->value;
}

}  // namespace

ApiResult<MediaFile> get_bytes(const ApiClient& client, std::string_view path) {
  // The body of an error answer is never read.
  auto limit = [](std::uint16_t status) -> std::optional<std::size_t> {
    // Since error bodies are skipped, a Server error from here has an empty code and the "server
    // answered" message.
    if (status >= 200 && status <= 299) return kMediaBodyLimit;
    return std::nullopt;
  };
  auto response = api_detail::successful_answer(api_detail::send(client, "GET", path, nullptr, limit));
  if (!response) return std::unexpected(std::move(response.error()));
  // An incomplete or oversized body counts as Network here, where the JSON endpoints report
  // Decode.
  if (response->body_state != http::BodyState::complete)
    return std::unexpected(ApiError{ApiError::Network{std::move(response->body_error)}});
  return MediaFile{media_content_type(*response), std::move(response->body)};
}

ApiResult<Plan> fetch_plan(const ApiClient& client, std::int64_t release_id, Platform platform,
                           const PlanRequest& request) {
  const std::string path = fmt::format("/api/v1/releases/{}/platforms/{}/plan", release_id, fmt_platform(platform));
  const json::Value body = json::to_value(request);
  return request_json<Plan>(client, "POST", path, &body);
}

ApiResult<GameSession> create_session(const ApiClient& client, std::string_view game_id, std::int64_t release_id,
                                      Platform platform) {
  const std::string path = "/api/v1/games/" + encode_path_segment(game_id) + "/sessions";
  const json::Value body = json::to_value(SessionRequest{std::string(kLauncherVersion), platform, release_id});
  return request_json<GameSession>(client, "POST", path, &body);
}

// Any 2xx is success and the answer's body is ignored, even if empty or not JSON. The strict
// reader of post_no_content would turn such an accepted report into a failure.
ApiResult<void> report_session(const ApiClient& client, std::int64_t session_id, std::int64_t seconds, bool end) {
  const std::string path = fmt::format("/api/v1/sessions/{}/{}", session_id, end ? "end" : "heartbeat");
  const json::Value body = json::to_value(SessionReport{seconds});
  auto response = api_detail::successful_answer(api_detail::send(client, "POST", path, &body, &api_detail::json_body_limit));
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

ApiResult<NetSelfTest> net_selftest(const ApiClient& client) {
  const json::Value body = json::Value::object();
  return request_json<NetSelfTest>(client, "POST", "/api/v1/net/selftest", &body);
}

}  // namespace kel
