#pragma once
// A release feed for the self-update tests: a key pair made for the test, the
// feed documents it signs, and an HTTPS server on loopback that serves any
// answer per path.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kel/testing/tls_fixture.hpp"

namespace kel::test {

class FeedKey {
 public:
  FeedKey();  // a fresh Ed25519 key pair
  std::string public_hex() const;
  std::string sign_hex(std::string_view message) const;

 private:
  unsigned char public_[32];
  unsigned char secret_[64];
};

// Standard base64 with padding.
std::string base64(std::string_view bytes);
// {"payload": ..., "signature": ...} with the texts as given.
std::string feed_document(std::string_view payload_base64, std::string_view signature_hex);
// The release JSON signed by `key`, as a feed document.
std::string signed_feed(std::string_view release_json, const FeedKey& key);

// A gate that servers' handlers wait at until the test opens it.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  std::once_flag once;
  void open() {
    std::call_once(once, [this] { promise.set_value(); });
  }
};

// Opens the gate when it goes: declared after whatever waits for the
// handlers, so that a test that fails half-way never waits forever.
struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->open(); }
};

class FeedServer {
 public:
  FeedServer();
  void answer(const std::string& path, TlsAnswer answer);
  void serve(const std::string& path, std::string body) { answer(path, TlsAnswer{200, {}, std::move(body)}); }
  std::string url(std::string_view path) const { return tls_.base_url() + std::string(path); }
  std::string ca_file() const { return tls_.ca_file(); }
  std::vector<TlsRequest> requests() const { return tls_.requests(); }
  std::size_t requests_for(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TlsAnswer, std::less<>> answers_;
  TlsFixture tls_;
};

}  // namespace kel::test
