#pragma once
// What the transport's tests share: the loopback server's names, what they
// send and where the final answer's body goes.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kel/http/answer.hpp"
#include "kel/testing/http_fixture.hpp"

namespace kel::http::test_support {

using test::FixtureConnection;
using test::FixtureRequest;
using test::HttpFixture;

// Notes every head it is opened with and keeps the body.
class RecordingSink final : public BodySink {
 public:
  bool open(const Head& head) override {
    opened.push_back(head.status);
    return accept;
  }
  bool write(std::string_view bytes) override {
    if (bytes.size() > stop_after - body.size()) return false;
    body.append(bytes);
    return true;
  }

  std::vector<std::uint16_t> opened;
  std::string body;
  bool accept = true;
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();
};

inline Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

}  // namespace kel::http::test_support
