#include "kel/api/http_agent.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;

// Handles kept for reuse; beyond this many idle ones the extras are closed.
constexpr std::size_t kMaxIdleHandles = 32;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string env_either_case(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  return {};
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::uint16_t status = 0;
  bool has_location = false;
  bool final_headers = false;
  bool policy_decided = false;
  BodyPolicy policy;
  std::optional<Clock::time_point> sent_at;
  Clock::time_point last_body{};
  std::optional<std::string> refused_redirect;  // why a redirect was not followed

  // One allocation for a body whose length is announced and within the limit.
  void reserve_announced_length() {
    const HttpHeader* length = response.header("Content-Length");
    if (length == nullptr) return;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->value.data(), length->value.data() + length->value.size(), n);
    if (ec == std::errc() && end == length->value.data() + length->value.size() && n <= policy.limit)
      response.body.reserve(static_cast<std::size_t>(n));
  }

  void decide_policy() {
    if (policy_decided) return;
    policy_decided = true;
    policy = request->body_policy ? request->body_policy(status)
                                  : BodyPolicy{true, std::numeric_limits<std::size_t>::max()};
  }
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// "scheme://host:port" of `location` read against `base`, the port always
// given; empty when either does not parse.
std::string origin_of(const std::string& base, std::string_view location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  // A relative location resolves against the URL already held.
  if (!location.empty() && curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK)
    return {};
  return fmt::format("{}://{}:{}", url_part(url.get(), CURLUPART_SCHEME), url_part(url.get(), CURLUPART_HOST),
                     url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

// A request with a body follows a redirect only within its own origin: the
// body (a password, say) must not reach a server it was not meant for. Every
// redirect followed stays in the first origin, so the request's own URL
// stands for the current one.
std::optional<std::string> refuse_redirect(const HttpRequest& request, std::string_view location) {
  if (request.method == "GET") return std::nullopt;
  const std::string from = origin_of(request.url, "");
  const std::string to = origin_of(request.url, location);
  if (!from.empty() && from == to) return std::nullopt;
  return fmt::format("the server redirected the request to another origin ({}); a request with a body is not sent on",
                     to.empty() ? std::string(location) : to);
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // The first request sent starts the clock for the final answer's headers.
  if (!t->sent_at) t->sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (t->final_headers) return n;  // trailers of a chunked body
  if (starts_with_ci(line, "HTTP/")) {
    t->response.headers.clear();
    t->has_location = false;
    t->status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned value = 0;
      std::size_t i = space + 1;
      for (int digits = 0; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++digits, ++i)
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
      t->status = static_cast<std::uint16_t>(value);
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim answer or a redirect that will be followed is not final.
    const bool interim = t->status < 200;
    const bool followed = t->status >= 300 && t->status < 400 && t->has_location;
    if (!interim && !followed) {
      t->final_headers = true;
      t->last_body = Clock::now();
      t->decide_policy();
      if (!t->policy.read) {
        t->response.body_state = BodyState::skipped;
        return 0;  // ends the transfer without reading the body
      }
      t->reserve_announced_length();
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  HttpHeader header{std::string(trim_blanks(line.substr(0, colon))),
                    std::string(trim_blanks(line.substr(colon + 1)))};
  if (iequals(header.name, "Location")) {
    t->has_location = true;
    if (t->status >= 300 && t->status < 400) {
      t->refused_redirect = refuse_redirect(*t->request, header.value);
      if (t->refused_redirect) return 0;  // ends the transfer before libcurl follows
    }
  }
  t->response.headers.push_back(std::move(header));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->final_headers) {
    t->final_headers = true;
    t->decide_policy();
  }
  t->last_body = Clock::now();
  if (!t->policy.read) {
    t->response.body_state = BodyState::skipped;
    return 0;
  }
  if (n > t->policy.limit - t->response.body.size()) {
    t->response.body_state = BodyState::too_large;
    t->response.body_error = fmt::format("response body is longer than {} bytes", t->policy.limit);
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

long as_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

}  // namespace

struct HttpAgent::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE]{};

  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

void read_proxy_environment(HttpAgentConfig& config) {
  config.http_proxy = env_either_case("http_proxy", "HTTP_PROXY");
  config.https_proxy = env_either_case("https_proxy", "HTTPS_PROXY");
  config.all_proxy = env_either_case("all_proxy", "ALL_PROXY");
  config.no_proxy = env_either_case("no_proxy", "NO_PROXY");
}

const HttpHeader* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h;
  return nullptr;
}

HttpAgent::HttpAgent(HttpAgentConfig config) : config_(std::move(config)) { global_init_once(); }

HttpAgent::~HttpAgent() = default;

std::unique_ptr<HttpAgent::Handle> HttpAgent::acquire() const {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void HttpAgent::release(std::unique_ptr<Handle> handle) const {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

namespace {

// Every option of one transfer; the handle was reset before.
void configure(CURL* easy, const HttpAgentConfig& config, const HttpRequest& request, bool https,
               curl_slist* headers, char* error_buffer, Transfer& t) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https base never lets a redirect fall back to plain http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, config.max_redirects);
  // Custom "Authorization" headers are dropped by libcurl when a redirect
  // leaves the first scheme, host and port; never turn that off.
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, as_ms(config.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  if (!config.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());

  const std::string& proxy = https ? (config.https_proxy.empty() ? config.all_proxy : config.https_proxy)
                                   : (config.http_proxy.empty() ? config.all_proxy : config.http_proxy);
  // Always set, so that libcurl does not read the environment on its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (!config.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, config.no_proxy.c_str());

  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  }

  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

// Drives the transfer to its end or until one of our own limits passes.
// Gives the failure's description, or nothing on success.
std::optional<std::string> drive(CURLM* multi, CURL* easy, const HttpAgentConfig& config, Transfer& t,
                                 const char* error_buffer) {
  using std::chrono::milliseconds;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return curl_multi_strerror(mc);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
      const CURLcode result = msg->data.result;
      if (result == CURLE_OK) return std::nullopt;
      return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
    }

    const auto now = Clock::now();
    milliseconds wait{1000};
    if (!t.final_headers && t.sent_at) {
      auto left = config.header_timeout - std::chrono::duration_cast<milliseconds>(now - *t.sent_at);
      if (left <= milliseconds::zero())
        return fmt::format("no answer within {} ms of sending the request", config.header_timeout.count());
      wait = std::min(wait, left);
    } else if (t.final_headers) {
      auto left = config.body_idle_timeout - std::chrono::duration_cast<milliseconds>(now - t.last_body);
      if (left <= milliseconds::zero())
        return fmt::format("the response body stalled for {} ms", config.body_idle_timeout.count());
      wait = std::min(wait, left);
    } else {
      wait = std::min(wait, milliseconds{50});  // connecting: the request is not sent yet
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
  }
}

}  // namespace

std::expected<HttpResponse, HttpFailure> HttpAgent::send(const HttpRequest& request) const {
  const bool https = starts_with_ci(request.url, "https://");
  if (!https && !starts_with_ci(request.url, "http://"))
    return std::unexpected(HttpFailure{fmt::format("unsupported URL (only http and https are spoken): {}", request.url)});

  Slist headers;
  auto append = [&](const char* line) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& h : request.headers)
    if (!append(h.c_str())) return std::unexpected(HttpFailure{"cannot set up the request headers"});
  // libcurl would otherwise wait for "100 Continue" before larger bodies.
  if (!append("Expect:")) return std::unexpected(HttpFailure{"cannot set up the request headers"});

  auto handle = acquire();
  if (handle->multi == nullptr || handle->easy == nullptr)
    return std::unexpected(HttpFailure{"cannot set up the HTTP transfer"});
  CURL* easy = handle->easy;
  curl_easy_reset(easy);
  handle->error[0] = '\0';

  Transfer t;
  t.request = &request;
  configure(easy, config_, request, https, headers.get(), handle->error, t);
  if (curl_multi_add_handle(handle->multi, easy) != CURLM_OK)
    return std::unexpected(HttpFailure{"cannot start the HTTP transfer"});
  std::string error_text = drive(handle->multi, easy, config_, t, handle->error).value_or(std::string());
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(handle->multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  release(std::move(handle));

  if (t.refused_redirect) return std::unexpected(HttpFailure{std::move(*t.refused_redirect)});
  // Headers that ended without the blank line being seen as final (a redirect
  // libcurl chose not to follow) still make the answer.
  if (!t.final_headers && error_text.empty() && t.status >= 200) {
    t.final_headers = true;
    t.decide_policy();
  }
  if (!t.final_headers) {
    if (error_text.empty()) error_text = "the server sent no answer";
    return std::unexpected(HttpFailure{std::move(error_text)});
  }
  t.response.status = t.status;
  if (!error_text.empty() && t.response.body_state == BodyState::complete) {
    t.response.body_state = BodyState::broken;
    t.response.body_error = std::move(error_text);
  }
  if (t.response.body_state != BodyState::complete) t.response.body.clear();
  return std::move(t.response);
}

std::shared_ptr<const HttpAgent> build_http_agent() {
  HttpAgentConfig config;
  read_proxy_environment(config);
  return std::make_shared<const HttpAgent>(std::move(config));
}

std::shared_ptr<const HttpAgent> build_http_agent(HttpAgentConfig config) {
  return std::make_shared<const HttpAgent>(std::move(config));
}

std::string encode_path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots_only = value == "." || value == "..";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace kel
