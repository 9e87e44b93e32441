#pragma once
// The self-update's own HTTP transport on libcurl: one fresh transfer per
// request, one time-out over the whole request (connecting to the last byte
// of the body), certificate verification, error statuses as failures, and no
// user agent, header or credential of the launcher's own.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kel::launcher {

inline constexpr std::chrono::milliseconds kUpdateTimeout{600'000};

struct UpdateHttpOptions {
  // Certificates trusted in place of the system's store; empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds timeout = kUpdateTimeout;
};

// Where the body of a successful answer goes. A false return ends the
// transfer; the request then fails with `failure()`.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final answer's headers are in and its status is not an error.
  virtual bool begin() = 0;
  virtual bool write(const char* data, std::size_t size) = 0;
  virtual std::string failure() const = 0;
};

// GET of `url`; nothing on success (the body went to `sink`), else the text
// for the user: the transport's description, "http status: {}" for an error
// status, or the sink's failure.
std::expected<void, std::string> update_get(std::string_view url, const UpdateHttpOptions& options, BodySink& sink);

}  // namespace kel::launcher
