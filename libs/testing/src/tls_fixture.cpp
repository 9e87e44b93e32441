#include "kel/testing/tls_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ascii_case.hpp"
#include "loopback_listener.hpp"

namespace kel::test {
namespace {

// Looks a header up without regard to letter case. The search starts after the first CRLF, so the
// request line is never matched, and the colon check keeps "Content" from matching
// "Content-Length". A missing header and an empty one both give an empty string.
std::string header_value(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    if (starts_with_ci(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return {};
}

}  // namespace

struct TlsFixture::Impl {
  std::filesystem::path dir;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  Handler handler;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<TlsRequest> requests;
  std::vector<int> fds;
  std::vector<std::thread> workers;

  void serve(int fd) {
    // SSL_set_fd leaves the descriptor with the caller: SSL_free does not close it, hence the
    // close at the end.
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buffer;
      char chunk[16384];
      for (;;) {
        std::size_t end;
        bool open = true;
        // One read may bring part of a head or more than one request, so bytes collect in the
        // buffer until the blank line shows up.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) {
            open = false;
            break;
          }
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (!open) break;
        std::string head = buffer.substr(0, end);
        // Without the header strtoull parses an empty string and gives 0, so no body is waited
        // for.
        std::size_t length = std::strtoull(header_value(head, "Content-Length").c_str(), nullptr, 10);
        while (buffer.size() < end + 4 + length) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) {
            open = false;
            break;
          }
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (!open) break;
        // Only this request is dropped; bytes already read of the next one stay for the next round
        // of the loop.
        buffer.erase(0, end + 4 + length);
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so substr(4, 2) gives "/a".
        TlsRequest req{head.substr(sp1 + 1, sp2 - sp1 - 1), std::nullopt};
        // The second search tells a header that is present but empty from an absent one, which
        // stays nullopt.
        if (auto auth = header_value(head, "Authorization"); !auth.empty() || head.find("\r\nAuthorization:") != std::string::npos)
          req.authorization = auth;
        {
          // Recorded before the answer is written, so a client holding its answer finds the
          // request in requests(). The lock ends before the handler runs, which may therefore take
          // its time or call requests() itself.
          std::lock_guard lock(mutex);
          requests.push_back(req);
        }
        TlsAnswer answer = handler(req);
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\n";
        for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
    // The descriptor leaves the list before it is closed, under the lock, so the destructor cannot
    // shut down a number the system has since given to something else.
    std::lock_guard lock(mutex);
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    ::close(fd);
  }
};

TlsFixture::TlsFixture(Handler handler) : impl_(std::make_unique<Impl>()) {
  // SSL_write writes to the socket with write(2), which raises SIGPIPE when
  // a client has gone early (a body refused half way, on purpose): in a test
  // process that signal would end every test, so it is ignored here.
  ::signal(SIGPIPE, SIG_IGN);
  static std::atomic<int> counter{0};
  impl_->handler = std::move(handler);
  // The process id separates test processes running at once, the counter separates fixtures within
  // one process.
  impl_->dir = std::filesystem::temp_directory_path() /
               ("kel-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(impl_->dir);
  const std::string cert_path = (impl_->dir / "cert.pem").string();

  // A fresh self-signed P-256 certificate for 127.0.0.1.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("key generation failed");
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // A client connecting to an IP address checks it against the IP entries of the subject
  // alternative name. CA:TRUE lets the certificate act as its own trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) throw std::runtime_error("certificate extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  FILE* out = std::fopen(cert_path.c_str(), "w");
  if (out == nullptr || PEM_write_X509(out, cert) != 1) throw std::runtime_error("cannot write the certificate");
  std::fclose(out);

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  const bool ready = impl_->ctx != nullptr && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
                     SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
  // The context holds its own references, so these are released whether or not the set-up worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ready) throw std::runtime_error("TLS set-up failed");

  const LoopbackListener listener = listen_on_loopback(16);
  impl_->listen_fd = listener.fd;
  impl_->port = listener.port;

  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      // The 50 ms timeout bounds how long the thread takes to notice stopping when nobody
      // connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The descriptor is listed before its worker starts, so the worker's erase at the end finds
      // it.
      std::lock_guard lock(impl->mutex);
      impl->fds.push_back(fd);
      impl->workers.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

TlsFixture::~TlsFixture() {
  impl_->stopping = true;
  // Once the acceptor has ended, neither fds nor workers can grow, so the loops below miss no
  // connection.
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    // Shutting the socket down ends a worker's blocked read. The lock must be released before the
    // joins, because each worker takes it on its way out.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : impl_->workers) w.join();
  ::close(impl_->listen_fd);
  SSL_CTX_free(impl_->ctx);
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

std::string TlsFixture::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::string TlsFixture::ca_file() const { return (impl_->dir / "cert.pem").string(); }

// Returns a copy taken under the lock, so the caller can walk it while workers add more.
std::vector<TlsRequest> TlsFixture::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace kel::test
