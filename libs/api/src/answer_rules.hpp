#pragma once
// The request and answer rules that the client's endpoints share: how a
// request is sent and how an answer becomes a record or an ApiError. Private
// to the api library.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kel/api/api_client.hpp"

namespace kel {

namespace api_detail {

HttpOutcome send(const ApiClient& client, std::string_view method, std::string_view path, const json::Value* body,
                 const http::BodyLimit& limit);
// 401 bodies are not read; error bodies up to 10 MiB, success bodies 64 MiB.
std::optional<std::size_t> json_body_limit(std::uint16_t status);

// Steps 1 to 3 of the answer rule, for every request of the client: no
// answer is Network, 401 Unauthorized, any other status outside 200 to 299
// Server with what its body (if read) says. A success answer is handed on.
std::expected<http::Response, ApiError> successful_answer(HttpOutcome outcome);

// Steps 4 and 5 up to the decoding: the text to decode ("null" after a 204).
struct DecodableBody {
  std::string text;
  bool no_content = false;
};
std::expected<DecodableBody, ApiError> json_answer_body(HttpOutcome outcome);
ApiError decode_error(const json::Error& error, bool no_content);

template <class T>
ApiResult<T> read_json_answer(HttpOutcome outcome) {
  auto body = json_answer_body(std::move(outcome));
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = json::read_json<T>(body->text);
  if (!value) return std::unexpected(decode_error(value.error(), body->no_content));
  return std::move(*value);
}

template <class T>
ApiResult<T> request_json(const ApiClient& client, std::string_view method, std::string_view path,
                          const json::Value* body) {
  return read_json_answer<T>(send(client, method, path, body, &json_body_limit));
}

}  // namespace api_detail
}  // namespace kel
