/*
 * Accepts loopback connections on one thread and serves each on a thread of its own. Sockets stay
 * listed in open_fds_ under mutex_ until they are closed, so that the destructor can shut them
 * down and wake blocked workers. The callback must not close its socket, as the worker does that
 * afterwards.
 */
#include "kel/testing/connection_threads.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.hpp"

namespace kel::test {

ConnectionThreads::ConnectionThreads(Serve serve) : serve_(std::move(serve)) {
  const LoopbackListener listener = listen_on_loopback(64);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectionThreads::~ConnectionThreads() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, which workers need in close_tracked. The acceptor has ended by now,
  // so workers_ no longer grows.
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

void ConnectionThreads::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // A head and a body go out in separate writes; neither waits for an ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int index = accepted_.fetch_add(1);
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, index] {
      serve_(fd, index);
      ::shutdown(fd, SHUT_RDWR);
      close_tracked(fd);
    });
  }
}

void ConnectionThreads::track(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.push_back(fd);
}

void ConnectionThreads::close_tracked(int fd) {
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that was closed and reused.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace kel::test
