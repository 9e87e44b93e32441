#pragma once
// A small scriptable HTTP/1.1 server on loopback, on raw sockets, for tests
// that need the exact request bytes or answers no real server would give:
// stalls, cut bodies, redirect chains, any status.
//
// Each connection runs on a thread of its own and keeps serving requests
// until the handler closes it or the peer goes away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kel/testing/connection_threads.hpp"

namespace kel::test {

struct FixtureRequest {
  std::string raw;     // the request's exact bytes: head and body
  std::string method;  // "GET"
  std::string target;  // as on the request line: "/api/v1/library"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 0

  // The first header of that name (case-insensitive), if present.
  std::optional<std::string> header(std::string_view name) const;
};

class FixtureConnection {
 public:
  FixtureConnection(int fd, const std::atomic<bool>* stopping) : fd_(fd), stopping_(stopping) {}

  // Writes raw bytes; false once the peer is gone.
  bool send(std::string_view bytes);
  // A complete answer with Content-Length and the given extra header lines
  // ("Name: value").
  bool respond(int status, std::string_view body, const std::vector<std::string>& headers = {});
  // Sends nothing more and waits until the client hangs up or the server
  // stops: lets the client's own time-outs fire.
  void stall();
  // Sends `bytes` one at a time, `gap` apart, as a server or proxy that
  // trickles; stops early once the client hangs up, the server stops or
  // `give_up` is set. True when every byte went.
  bool trickle(std::string_view bytes, std::chrono::milliseconds gap, const std::atomic<bool>* give_up = nullptr);
  // Closes the connection once the handler returns.
  void close() { close_ = true; }
  bool closing() const { return close_; }

 private:
  int fd_;
  const std::atomic<bool>* stopping_;
  bool close_ = false;
};

class HttpFixture {
 public:
  using Handler = std::function<void(const FixtureRequest&, FixtureConnection&)>;

  explicit HttpFixture(Handler handler);
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  std::uint16_t port() const { return connections_.port(); }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  std::vector<FixtureRequest> requests() const;
  FixtureRequest last_request() const;
  int connections() const { return connections_.accepted(); }

 private:
  void serve(int fd, int index);

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<FixtureRequest> requests_;
  ConnectionThreads connections_;  // last: its threads end first
};

// "HTTP/1.1 {status} {reason}\r\n" with a reason phrase for common codes.
std::string status_line(int status);

}  // namespace kel::test
