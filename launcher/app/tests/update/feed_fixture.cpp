/*
 * Builds signed release feeds and serves them over TLS. A feed carries the release JSON as base64
 * beside a hex signature made over the JSON bytes themselves, not over their base64. Request
 * handlers look answers up in a map that a test may change while the server runs, so both sides
 * take the same mutex.
 */
#include "feed_fixture.hpp"

#include <sodium.h>

#include <csignal>

#include <stdexcept>

namespace kel::test {

FeedKey::FeedKey() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  crypto_sign_keypair(public_, secret_);
}

std::string FeedKey::public_hex() const {
  char hex[65];
  // Two digits for each of the 32 key bytes plus the terminating zero fill the 65 characters.
  sodium_bin2hex(hex, sizeof hex, public_, sizeof public_);
  return hex;
}

std::string FeedKey::sign_hex(std::string_view message) const {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_);
  char hex[2 * crypto_sign_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
  return hex;
}

std::string base64(std::string_view bytes) {
  // The length macro counts the terminating zero: 3 bytes give 5, cut to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string feed_document(std::string_view payload_base64, std::string_view signature_hex) {
  // Nothing is escaped, which base64 and hex do not need.
  return "{\"payload\":\"" + std::string(payload_base64) + "\",\"signature\":\"" + std::string(signature_hex) + "\"}";
}

std::string signed_feed(std::string_view release_json, const FeedKey& key) {
  return feed_document(base64(release_json), key.sign_hex(release_json));
}

// The handler uses the mutex and the map, which are declared before tls_ and so outlive it.
FeedServer::FeedServer()
    : tls_([this](const TlsRequest& request) {
        std::lock_guard lock(mutex_);
        auto found = answers_.find(request.target);
        return found != answers_.end() ? found->second : TlsAnswer{404, {}, "not here"};
      }) {
  // The update hangs up in the middle of answers it refuses (a body past its
  // limit, a file it cannot write); the server's next write must then fail
  // instead of ending the test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

void FeedServer::answer(const std::string& path, TlsAnswer answer) {
  std::lock_guard lock(mutex_);
  // A second answer for a path replaces the first.
  answers_.insert_or_assign(path, std::move(answer));
}

std::size_t FeedServer::requests_for(std::string_view path) const {
  std::size_t n = 0;
  // Counts exact target matches, whatever was answered.
  for (const auto& request : tls_.requests()) n += request.target == path ? 1 : 0;
  return n;
}

}  // namespace kel::test
