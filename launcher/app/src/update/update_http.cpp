#include "update/update_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "kel/api/http_agent.hpp"

namespace kel::launcher {
namespace {

// The body arrives in pieces of at most this size.
constexpr long kTransferBuffer = 64 * 1024;
constexpr long kMaxRedirects = 10;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Transfer {
  BodySink* sink = nullptr;
  long status = 0;
  bool has_location = false;
  bool started = false;
  std::optional<std::string> failure;  // ours, when we ended the transfer
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (t->started) return n;  // trailers of a chunked body
  if (starts_with_ci(line, "HTTP/")) {
    t->status = 0;
    t->has_location = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1, digits = 0; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9';
           ++i, ++digits)
        t->status = t->status * 10 + (line[i] - '0');
    }
    return n;
  }
  if (starts_with_ci(line, "Location:")) {
    t->has_location = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  // The end of one answer's headers: interim answers and redirects that are
  // followed are not the final answer.
  if (t->status < 200 || (t->status >= 300 && t->status < 400 && t->has_location)) return n;
  t->started = true;
  if (t->status >= 400) {
    t->failure = fmt::format("http status: {}", t->status);
    return 0;
  }
  if (!t->sink->begin()) {
    t->failure = t->sink->failure();
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->started) {
    t->started = true;
    if (!t->sink->begin()) {
      t->failure = t->sink->failure();
      return 0;
    }
  }
  if (!t->sink->write(data, n)) {
    t->failure = t->sink->failure();
    return 0;
  }
  return n;
}

}  // namespace

std::expected<void, std::string> update_get(std::string_view url, const UpdateHttpOptions& options, BodySink& sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string address(url);
  const bool https = starts_with_ci(address, "https://");
  if (!https && !starts_with_ci(address, "http://"))
    return std::unexpected(fmt::format("unsupported URL (only http and https are spoken): {}", address));

  // A transfer of its own: no connection is shared with any other request.
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("cannot set up the HTTP transfer"));
  char error[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.sink = &sink;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A feed or build fetched over https never follows a redirect to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(options.timeout.count(), 1)));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // in place of the system store, not beside it
  }
  // The proxies of the environment, read the way the game server client reads them.
  HttpAgentConfig proxies;
  read_proxy_environment(proxies);
  const std::string& proxy = https ? (proxies.https_proxy.empty() ? proxies.all_proxy : proxies.https_proxy)
                                   : (proxies.http_proxy.empty() ? proxies.all_proxy : proxies.http_proxy);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // always set: libcurl reads nothing itself
  if (!proxies.no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kTransferBuffer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode result = curl_easy_perform(h);
  if (t.failure) return std::unexpected(std::move(*t.failure));
  if (result != CURLE_OK) return std::unexpected(error[0] != '\0' ? std::string(error) : curl_easy_strerror(result));
  // An answer without a body still reaches the sink.
  if (!t.started) {
    if (t.status >= 400) return std::unexpected(fmt::format("http status: {}", t.status));
    if (!sink.begin()) return std::unexpected(sink.failure());
  }
  return {};
}

}  // namespace kel::launcher
