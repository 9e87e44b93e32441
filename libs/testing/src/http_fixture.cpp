/*
 * Serves HTTP on loopback for tests, with a handler that decides each answer. For every connection
 * serve cuts requests out of a buffer, records a copy under mutex_ and calls the handler with the
 * request and a FixtureConnection. The handler answers through that object, whole with respond,
 * byte by byte with trickle, or not at all with stall. Once the connection is marked as closing,
 * serve returns; otherwise it goes on to the next request.
 */
#include "kel/testing/http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "ascii_case.hpp"
#include "kel/base/fd_io.hpp"
#include "loopback_listener.hpp"
#include "send_all.hpp"

namespace kel::test {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Waits for readable data; false when the server stops first.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms, so that a stop is noticed while the client is silent.
    const int r = retry_on_eintr([&] { return ::poll(&p, 1, 50); });
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> FixtureRequest::header(std::string_view name) const {
  // Names compare without regard to case, and the first of several equal headers wins.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool FixtureConnection::send(std::string_view bytes) { return send_all(fd_, bytes); }

bool FixtureConnection::respond(int status, std::string_view body, const std::vector<std::string>& headers) {
  std::string head = status_line(status);
  for (const auto& h : headers) head += h + "\r\n";
  // Added after the caller's headers, so they should not contain a Content-Length of their own. It
  // lets the client find the end of the body while the connection stays open.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return send(head) && send(body);
}

// Reads and drops whatever the client sends, without answering, until it hangs up or the fixture
// stops.
void FixtureConnection::stall() {
  char buf[4096];
  while (wait_readable(fd_, *stopping_)) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  close_ = true;
}

// Returns true only when every byte was sent, and then leaves the connection open. Any early end
// marks it as closing, because the client has got only part of the bytes.
bool FixtureConnection::trickle(std::string_view bytes, std::chrono::milliseconds gap,
                                const std::atomic<bool>* give_up) {
  using Clock = std::chrono::steady_clock;
  if (bytes.empty()) return true;
  auto stopped = [&] { return stopping_->load() || (give_up != nullptr && give_up->load()); };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (stopped() || !send(bytes.substr(i, 1))) break;
    // No gap follows the last byte.
    if (i + 1 == bytes.size()) return true;
    // Waits out the gap, watching for the client's hang-up.
    const auto next = Clock::now() + gap;
    for (auto now = Clock::now(); now < next && !stopped(); now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      pollfd p{fd_, POLLIN, 0};
      // A gap of 120 ms is waited out in slices of about 50, 50 and 20 ms, with the stop flags
      // checked between them. Less than a millisecond left rounds down to 0, which the clamp
      // raises to 1 so that the loop does not spin.
      const int r = retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(std::clamp<long>(left, 1, 50))); });
      if (r < 0) {
        close_ = true;
        return false;
      }
      if (r == 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) {
        close_ = true;
        return false;
      }
    }
  }
  close_ = true;
  return false;
}

std::string status_line(int status) {
  const char* reason = "Status";
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 401: reason = "Unauthorized"; break;
    case 404: reason = "Not Found"; break;
    case 409: reason = "Conflict"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    default: break;
  }
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// Connections are accepted as soon as connections_ is built, so handler_ must be initialised
// before it.
HttpFixture::HttpFixture(Handler handler)
    : handler_(std::move(handler)), connections_([this](int fd, int index) { serve(fd, index); }) {}

HttpFixture::~HttpFixture() = default;

std::string HttpFixture::base_url() const { return "http://127.0.0.1:" + std::to_string(connections_.port()); }

std::vector<FixtureRequest> HttpFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FixtureRequest HttpFixture::last_request() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? FixtureRequest{} : requests_.back();
}

void HttpFixture::serve(int fd, int index) {
  std::string buffer;
  char chunk[65536];
  // Appends one chunk to the buffer; false means that the client is gone or the fixture is
  // stopping, and serve then ends.
  auto fill = [&]() -> bool {
    if (!wait_readable(fd, connections_.stopping())) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return;
    {
      FixtureRequest req;
      req.connection = index;
      // This view points into buffer, which fill may reallocate. Everything needed from the head
      // is therefore copied into req before the body is read.
      std::string_view head(buffer.data(), head_end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      req.method = std::string(request_line.substr(0, sp1));
      // For "GET /x HTTP/1.1" sp1 is 3 and sp2 is 6, which gives "/x". With fewer than two spaces
      // the target stays empty.
      if (sp1 != std::string_view::npos && sp2 > sp1)
        req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t content_length = 0;
      std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (iequals(name, "Content-Length")) content_length = std::strtoull(value.c_str(), nullptr, 10);
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      // "POST /a HTTP/1.1" with the single header "Content-Length: 3" has head_end at 35, so the
      // request takes 35 + 4 + 3 = 42 bytes.
      const std::size_t total = head_end + 4 + content_length;
      while (buffer.size() < total)
        if (!fill()) return;
      req.raw = buffer.substr(0, total);
      req.body = buffer.substr(head_end + 4, content_length);
      // Only this request is removed; bytes of a following one that came along stay for the next
      // round.
      buffer.erase(0, total);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test that has seen the answer also finds the
        // request in the list.
        requests_.push_back(req);
      }
      FixtureConnection conn(fd, &connections_.stopping());
      handler_(req, conn);
      if (conn.closing()) return;
    }
  }
}

}  // namespace kel::test
