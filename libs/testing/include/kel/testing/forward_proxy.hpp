#pragma once
// A proxy on loopback for plain http, as an HTTP proxy of the environment
// is: it takes requests in absolute form ("GET http://127.0.0.1:8080/x
// HTTP/1.1"), sends each on a connection of its own to the loopback port it
// names with the request line in origin form, and passes the answer back.
// Answers must carry Content-Length (the loopback fixtures' always do).
// CONNECT, and any target off loopback, is refused with 403.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel/testing/connection_threads.hpp"

namespace kel::test {

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // "http://127.0.0.1:{port}", to set as the client's proxy.
  std::string url() const;
  // The request lines received, in order, refused ones included.
  std::vector<std::string> requests() const;

 private:
  void serve(int fd);

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  ConnectionThreads connections_;  // last: its threads end first
};

}  // namespace kel::test
