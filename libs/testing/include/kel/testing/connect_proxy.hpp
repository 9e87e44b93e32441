#pragma once
// A proxy on loopback that tunnels CONNECT requests, as an HTTPS proxy of
// the environment does: it answers "HTTP/1.1 200 Connection established"
// (with a header line of its own) and then passes bytes both ways between
// the client and the loopback port it named. Anything else, and any target
// off loopback, is refused with 403.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel/testing/connection_threads.hpp"

namespace kel::test {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:{port}", to set as the client's proxy.
  std::string url() const;
  // The request lines received, in order: "CONNECT 127.0.0.1:4433 HTTP/1.1".
  std::vector<std::string> requests() const;
  // Tunnels opened.
  int tunnels() const { return tunnels_.load(); }

 private:
  void serve(int fd);

  std::atomic<int> tunnels_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  ConnectionThreads connections_;  // last: its threads end first
};

}  // namespace kel::test
