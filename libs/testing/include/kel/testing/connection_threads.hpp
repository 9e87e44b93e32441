#pragma once
// A listener on 127.0.0.1, at a port the system picks, that serves every
// connection it accepts on a thread of its own: what the loopback servers and
// proxies of the tests share. Its owner declares it as its last member, so
// that the threads end before anything they use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kel::test {

class ConnectionThreads {
 public:
  // `serve` gets the connected socket and the connection's number, from 0 in
  // the order accepted; the socket is shut down and closed once it returns.
  using Serve = std::function<void(int fd, int index)>;

  explicit ConnectionThreads(Serve serve);
  // Stops accepting, shuts the open connections down and waits for every thread.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Set once the end has begun: long waits inside `serve` give up on it.
  const std::atomic<bool>& stopping() const { return stopping_; }

  // A socket of a serving thread's own (a connection onward) that the end
  // shuts down too, so that a thread waiting on it returns.
  void track(int fd);
  // Closes a socket, tracked or not, under the lock of the end's shutdown:
  // the end never reaches its number once another file may have it.
  void close_tracked(int fd);

 private:
  void accept_loop();

  Serve serve_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kel::test
