/*
 * Collects a body in a string up to a limit picked from the status, and turns the way the transfer
 * ended into a Response. During fetch, the agent calls open once the head is known and write for
 * each piece.
 */
#include "kel/http/memory_body.hpp"

#include <fmt/format.h>

#include <charconv>

namespace kel::http {

MemoryBody::MemoryBody(std::size_t limit) : limit_for_([limit](std::uint16_t) { return limit; }) {}

MemoryBody::MemoryBody(BodyLimit limit) : limit_for_(std::move(limit)) {}

bool MemoryBody::open(const Head& head) {
  const auto limit = limit_for_(head.status);
  if (!limit) return false;
  limit_ = *limit;
  // One allocation for a body whose length is announced and within the limit.
  if (const Header* length = head.header("Content-Length")) {
    std::uint64_t n = 0;
    const char* end = length->value.data() + length->value.size();
    auto [stop, ec] = std::from_chars(length->value.data(), end, n);
    // The announced length is only a hint for reserving: a value that is not wholly a number, or
    // overflows, reserves nothing, and write still enforces the limit.
    if (ec == std::errc() && stop == end && n <= limit_) text_.reserve(static_cast<std::size_t>(n));
  }
  return true;
}

bool MemoryBody::write(std::string_view bytes) {
  // text_ never outgrows limit_, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // held, a piece of 2 passes; one of 3 is refused whole.
  if (bytes.size() > limit_ - text_.size()) {
    too_large_ = true;
    return false;
  }
  text_.append(bytes);
  return true;
}

std::expected<Response, Failure> fetch(const Agent& agent, const Request& request, BodyLimit limit) {
  MemoryBody body(std::move(limit));
  auto answer = agent.send(request, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Response response;
  response.status = answer->head.status;
  response.headers = std::move(answer->head.headers);
  switch (answer->body) {
    case BodyEnd::complete:
      response.body = std::move(body.text());
      break;
    case BodyEnd::declined:
      response.body_state = BodyState::skipped;
      break;
    // MemoryBody::write returns false only when the limit is passed, so a stopped body is a too
    // large one.
    case BodyEnd::stopped:
      response.body_state = BodyState::too_large;
      response.body_error = fmt::format("response body is longer than {} bytes", body.limit());
      break;
    case BodyEnd::broken:
      response.body_state = BodyState::broken;
      response.body_error = std::move(answer->body_error);
      break;
  }
  return response;
}

}  // namespace kel::http
