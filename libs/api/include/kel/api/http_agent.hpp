#pragma once
// The game server client's HTTP agent: the shared transport with the
// client's own settings. Copies of a client share one agent through a
// shared_ptr, and so its pool of connections, from any number of threads.

#include <memory>
#include <string>
#include <string_view>

#include "kel/http/agent.hpp"

namespace kel {

// The least an answer's body must keep up: 1 KiB a second over any minute.
// A poor mobile link (tens of kilobits a second) is many times faster, and
// a minute rides out the pauses that such a link has, as the 60 s between
// two pieces of a body always did; a server or proxy that sends a byte a
// second is ended a minute after its head, where it held a media call for
// days. So no body outlives its limit over this rate: 8 MiB of media in
// about 2.3 hours, 64 MiB of an answer in about 18.
inline constexpr http::LowestRate kApiLowestBodyRate{1024, std::chrono::seconds(60)};

// 15 s to connect, 60 s from sending to the final answer's headers, at most
// 60 s between two pieces of a body and the lowest rate above, the user
// agent "kel/0.1.0", at most 10 redirects in a row, the system's
// certificates; no proxy.
http::Settings api_agent_settings();

// The agent with the client's settings and the proxies of the environment.
std::shared_ptr<const http::Agent> build_http_agent();
std::shared_ptr<const http::Agent> build_http_agent(http::Settings settings);

// One path segment, percent-encoded: everything but unreserved characters is
// escaped, and "." and ".." are escaped too so that no segment can climb.
std::string encode_path_segment(std::string_view value);

}  // namespace kel
