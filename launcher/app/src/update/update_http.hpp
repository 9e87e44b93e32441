#pragma once
// The self-update's requests on the shared transport: an agent of its own
// for each request, one time-out over the whole request (connecting to the
// last byte of the body), certificate verification, error statuses as
// failures, and no user agent, header or credential of the launcher's own.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "kel/http/answer.hpp"
#include "kel/http/settings.hpp"

namespace kel::launcher {

inline constexpr std::chrono::milliseconds kUpdateTimeout{600'000};

struct UpdateHttpOptions {
  // Certificates trusted in place of the system's store; empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds timeout = kUpdateTimeout;
};

// The transport's settings for one update request, with the proxies of the
// environment.
http::Settings update_settings(const UpdateHttpOptions& options);

// Where the body of a successful answer goes: it is opened only once the
// final answer's status is known not to be an error.
class UpdateSink : public http::BodySink {
 public:
  // The user's text when the sink did not open or stopped the body.
  virtual std::string failure() const = 0;
};

// GET of `url`; nothing on success (the body went to `sink`), else the text
// for the user: the transport's description, "http status: {}" for an error
// status, or the sink's failure. `left_https`, when not empty, replaces the
// transport's description of a redirect that led away from https.
std::expected<void, std::string> update_get(std::string_view url, const UpdateHttpOptions& options, UpdateSink& sink,
                                            std::string_view left_https = {});

}  // namespace kel::launcher
