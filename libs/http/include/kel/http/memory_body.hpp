#pragma once
// Answers read whole into memory, never beyond a byte limit that the caller
// chooses by the answer's status.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "kel/http/agent.hpp"

namespace kel::http {

// The most bytes of a body with that status to keep; none: not read at all.
using BodyLimit = std::function<std::optional<std::size_t>(std::uint16_t status)>;

// Keeps the body in memory; stops it once it grows past the limit (exactly
// the limit still passes).
class MemoryBody final : public BodySink {
 public:
  explicit MemoryBody(std::size_t limit);
  explicit MemoryBody(BodyLimit limit);

  bool open(const Head& head) override;
  bool write(std::string_view bytes) override;

  bool too_large() const { return too_large_; }
  std::size_t limit() const { return limit_; }
  std::string& text() { return text_; }

 private:
  BodyLimit limit_for_;
  std::size_t limit_ = 0;
  bool too_large_ = false;
  std::string text_;
};

enum class BodyState {
  complete,  // read to its end within the limit
  skipped,   // the limit said not to read it
  too_large,
  broken,  // the connection broke or stalled while the body arrived
};

struct Response : Head {
  std::string body;  // empty unless complete
  BodyState body_state = BodyState::complete;
  std::string body_error;  // the description when the body is not complete
};

// The request with its answer's body in memory.
std::expected<Response, Failure> fetch(const Agent& agent, const Request& request, BodyLimit limit);

}  // namespace kel::http
