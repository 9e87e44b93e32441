#pragma once
// Blocking HTTP/1.1 transport on libcurl for the game server client.
//
// An agent holds its configuration and a locked pool of transfer handles,
// each keeping its own open connections; copies of a client share one agent
// through a shared_ptr, so any number of threads may send at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/base/version.hpp"

namespace kel {

struct HttpAgentConfig {
  std::chrono::milliseconds connect_timeout{15'000};
  // From sending the request to the final status line and headers.
  std::chrono::milliseconds header_timeout{60'000};
  // Longest pause between two pieces of a body once the headers are in.
  std::chrono::milliseconds body_idle_timeout{60'000};
  long max_redirects = 10;
  // Empty: no "User-Agent" header at all.
  std::string user_agent = fmt_user_agent();
  // Certificates to trust instead of the system's store (empty: the system's).
  std::string ca_file;
  // Proxy settings; build_http_agent fills them from the environment.
  std::string http_proxy;
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;

  static std::string fmt_user_agent() { return std::string("kel/") + std::string(kLauncherVersion); }
};

// Reads ALL_PROXY, HTTPS_PROXY, HTTP_PROXY and NO_PROXY, each in lower or
// upper case (the lower-case spelling wins when both are set).
void read_proxy_environment(HttpAgentConfig& config);

struct HttpHeader {
  std::string name;
  std::string value;  // as received, surrounding blanks and the line end removed
};

// What to do with the body of an answer, decided once its status is known.
struct BodyPolicy {
  bool read = true;
  std::size_t limit = 0;  // bytes; exactly the limit still passes
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is (POST)
  std::function<BodyPolicy(std::uint16_t status)> body_policy;
};

enum class BodyState {
  complete,  // read to its end within the limit
  skipped,   // the policy said not to read it
  too_large,
  broken,  // the connection broke or stalled while the body arrived
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in order
  std::string body;
  BodyState body_state = BodyState::complete;
  std::string body_error;  // the transport's description when the body failed

  // The first header of that name, compared without regard to case.
  const HttpHeader* header(std::string_view name) const;
};

// A failure before the final status line and headers arrived: the
// transport's own description.
struct HttpFailure {
  std::string text;
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentConfig config);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  const HttpAgentConfig& config() const { return config_; }

  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

  struct Handle;  // one libcurl transfer handle with its connection cache

 private:
  std::unique_ptr<Handle> acquire() const;
  void release(std::unique_ptr<Handle> handle) const;

  HttpAgentConfig config_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

// The agent with the client's standard settings and the proxies of the
// environment.
std::shared_ptr<const HttpAgent> build_http_agent();
std::shared_ptr<const HttpAgent> build_http_agent(HttpAgentConfig config);

// One path segment, percent-encoded: everything but unreserved characters is
// escaped, and "." and ".." are escaped too so that no segment can climb.
std::string encode_path_segment(std::string_view value);

}  // namespace kel
