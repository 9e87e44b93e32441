#pragma once
// What an agent fixes for every request it sends. Each user of the transport
// fills in its own values; nothing here is a default of any user.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::http {

// The proxies to use, by the scheme of the request's address.
struct Proxies {
  std::string http;
  std::string https;
  std::string all;    // for either scheme when its own is not set
  std::string none;   // hosts reached without a proxy, as in NO_PROXY

  // The proxy for an address of that scheme; empty: a direct connection.
  const std::string& for_scheme(bool https_scheme) const;
};

// ALL_PROXY, HTTPS_PROXY, HTTP_PROXY and NO_PROXY, each in lower or upper
// case (the lower-case spelling wins when both are set).
Proxies proxies_from_environment();

// The least that a body must keep up once the final answer's head is in:
// when a whole `window` brings fewer than `bytes_per_second` x `window`
// bytes, the body ends as broken. A pause passes when the rest of its
// window makes up for it; a body that trickles ends one window after it
// fell below the rate.
struct LowestRate {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};

// Whether a user name and password written in a request's address are sent.
enum class UrlCredentials { sent, dropped };

struct Settings {
  // None: libcurl's own bound on connecting.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From sending the request to the final answer's status line and headers.
  std::optional<std::chrono::milliseconds> header_timeout;
  // Longest pause between two pieces of a body once the headers are in.
  std::optional<std::chrono::milliseconds> body_idle_timeout;
  // None: a body may arrive as slowly as it likes.
  std::optional<LowestRate> lowest_body_rate;
  // Over the whole request, from connecting to the body's last byte.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Empty: no "User-Agent" header at all.
  std::string user_agent;
  // Redirects followed in a row; one more fails the request.
  long max_redirects = 10;
  // Certificates trusted in place of the system's store (empty: the system's).
  std::string ca_file;
  Proxies proxies;
  UrlCredentials url_credentials = UrlCredentials::sent;
};

}  // namespace kel::http
