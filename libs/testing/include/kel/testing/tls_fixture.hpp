#pragma once
// An HTTPS server on loopback with a certificate made for the test, for the
// parts of the transport that only TLS shows (verification, downgrades).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kel::test {

struct TlsAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct TlsRequest {
  std::string target;
  std::optional<std::string> authorization;
};

class TlsFixture {
 public:
  using Handler = std::function<TlsAnswer(const TlsRequest&)>;

  explicit TlsFixture(Handler handler);
  ~TlsFixture();
  TlsFixture(const TlsFixture&) = delete;
  TlsFixture& operator=(const TlsFixture&) = delete;

  // "https://127.0.0.1:{port}"
  std::string base_url() const;
  // The certificate, to trust in the client under test.
  std::string ca_file() const;
  std::vector<TlsRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::test
