#pragma once
// A request, the final answer's head, and the sink that takes its body.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is (POST)
  // Once set, the transfer ends and the request fails as cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct Header {
  std::string name;
  std::string value;  // as received, surrounding blanks and the line end removed
};

// The status line and headers of the final answer: never those of a proxy's
// reply to CONNECT, of an interim 1xx answer or of a redirect followed.
struct Head {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // in order

  // The first header of that name, compared without regard to case.
  const Header* header(std::string_view name) const;
};

// Where the final answer's body goes, as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final answer's head is in and no body byte has been read: false
  // leaves the body unread.
  virtual bool open(const Head& head) = 0;
  // False stops the body here.
  virtual bool write(std::string_view bytes) = 0;
};

enum class BodyEnd {
  complete,  // read to its end into the sink
  declined,  // the sink did not open it
  stopped,   // the sink stopped it
  broken,    // the connection broke or stalled while it arrived
};

// The final answer's head arrived.
struct Answer {
  Head head;
  BodyEnd body = BodyEnd::complete;
  std::string body_error;  // broken: the transport's description
};

// No final answer's head arrived.
struct Failure {
  enum class Kind {
    transport,   // address, connection, TLS, time-out, redirects
    address,     // the request's address cannot be used at all
    cancelled,   // the request's cancel flag was seen set
    left_https,  // a redirect led a request made to an https address elsewhere
  };
  std::string text;  // the transport's own description
  Kind kind = Kind::transport;
};

}  // namespace kel::http
