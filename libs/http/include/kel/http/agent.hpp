#pragma once
// An HTTP/1.1 client with TLS and certificate verification, on libcurl. An
// agent keeps its settings and a locked pool of transfer handles, each with
// its own open connections, which share name lookups and TLS sessions; any
// number of threads may send through one agent at once.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kel/http/answer.hpp"
#include "kel/http/settings.hpp"

namespace kel::http {

class Agent {
 public:
  explicit Agent(Settings settings);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const Settings& settings() const { return settings_; }

  // Follows redirects (https never to plain http; a request with a body only
  // within its own origin), each request through the proxy for its own
  // scheme and host, and hands the final answer's body to `sink`.
  // Error statuses are answers like any other.
  std::expected<Answer, Failure> send(const Request& request, BodySink& sink) const;

  struct Pool;

 private:
  Settings settings_;
  std::unique_ptr<Pool> pool_;
};

// The address as a request is sent to it: refused (kind `address`) unless it
// is an http or https address; its user name and password removed when the
// credentials are dropped, else unchanged.
std::expected<std::string, Failure> usable_url(const std::string& url, UrlCredentials credentials);

}  // namespace kel::http
