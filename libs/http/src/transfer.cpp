#include "transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "head_lines.hpp"
#include "rate_watch.hpp"
#include "text.hpp"
#include "url.hpp"

namespace kel::http::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bodies arrive in pieces of at most this size.
constexpr long kTransferBuffer = 64 * 1024;
// How soon a set cancel flag is seen while the server sends nothing.
constexpr milliseconds kCancelSlice{100};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one request and its redirects, shared with libcurl's
// callbacks; the head fields belong to the hop under way.
struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  // The hop's request is a HEAD: its answer has no body.
  bool no_body = false;
  Head head;
  HeadLines lines;
  // The next header line starts a head: it is that answer's status line.
  bool head_start = true;
  // The first Location of a redirect's head, when it names anything.
  std::optional<std::string> location;
  // The hop's answer is a redirect that is followed: not the final one.
  bool redirected = false;
  // The followed redirect's connection ends with it, so its body was not
  // waited for: the transfer was ended after its head.
  bool cut_after_head = false;
  bool final_head = false;
  bool declined = false;
  bool stopped = false;
  Clock::time_point started{};
  // When the whole chain must have ended.
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> sent_at;
  Clock::time_point last_body{};
  // The final body's lowest rate, watched from its head on.
  std::optional<LowestRate> rate_rule;
  std::optional<RateWatch> rate;

  void begin_hop(bool head_request) {
    no_body = head_request;
    head = Head{};
    head_start = true;
    location.reset();
    redirected = false;
    cut_after_head = false;
  }

  // The status of the answer whose head is arriving, as libcurl read it.
  std::uint16_t current_status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<std::uint16_t>(code);
  }

  // The head in hand is the final answer's: the sink learns it and says
  // whether it takes the body.
  bool settle() {
    final_head = true;
    head.status = current_status();
    last_body = Clock::now();
    if (rate_rule) rate.emplace(*rate_rule, last_body);
    declined = !sink->open(head);
    return !declined;
  }
};

bool is_redirect(std::uint16_t status) { return status >= 300 && status < 400; }

// libcurl follows the first Location of a redirect, unless it is empty.
std::optional<std::string> location_of(const Head& head) {
  for (const auto& h : head.headers)
    if (iequals(h.name, "Location") && !h.value.empty()) return h.value;
  return std::nullopt;
}

// Whether the connection can carry another request once this answer's body
// is read, as libcurl judges it: not when the server closes it after the
// answer (HTTP/1.0 unless kept alive), and not when the body has no length
// and so ends only with the connection.
bool connection_outlives(const Head& head, long http_version, bool no_body) {
  if (lists_token(head, "Connection", "close")) return false;
  if (http_version == CURL_HTTP_VERSION_1_0 && !lists_token(head, "Connection", "keep-alive")) return false;
  return no_body || head.header("Content-Length") != nullptr || lists_token(head, "Transfer-Encoding", "chunked");
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // The first request sent starts the clock for the final answer's head.
  if (!t->sent_at) t->sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (t->final_head || t->redirected) return n;  // trailers of a chunked body
  if (t->head_start) {
    // Another answer's head begins; its status is libcurl's to read. Only
    // this first line is a status line, whatever a later one looks like.
    t->head_start = false;
    t->head.headers.clear();
    t->lines.restart();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    t->head_start = true;
    // An interim answer or a redirect that will be followed is not final.
    const std::uint16_t status = t->current_status();
    if (status < 200) return n;
    t->location = is_redirect(status) ? location_of(t->head) : std::nullopt;
    if (t->location) {
      t->redirected = true;
      // A body read only so that the connection stays usable is not waited
      // for on a connection that ends with it: 0 ends the transfer here.
      long version = 0;
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
      if (connection_outlives(t->head, version, t->no_body)) return n;
      t->cut_after_head = true;
      return 0;
    }
    return t->settle() ? n : 0;  // 0 ends the transfer without reading the body
  }
  t->lines.add(t->head.headers, line);
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A followed redirect's body is read to its end, so that its connection
  // stays usable, and dropped.
  if (t->redirected) return n;
  if (!t->final_head && !t->settle()) return 0;
  if (t->declined) return 0;
  t->last_body = Clock::now();
  if (t->rate) t->rate->add(t->last_body, n);
  if (!t->sink->write(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

long as_ms(milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

// One request of a redirect chain.
struct Hop {
  std::string url;
  std::string method;
  std::optional<std::string> body;
  // The chain began with an https address.
  bool https_only = false;
};

// Every option of one request; the handle was reset before.
void configure(CURL* easy, CURLSH* share, const Settings& settings, const Hop& hop, curl_slist* headers,
               char* error_buffer, Transfer& t) {
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  // An https address never lets a redirect fall back to plain http.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, hop.https_only ? "https" : "http,https");
  // Redirects are followed by run_transfer, each as a request of its own, so
  // that each gets the proxy for its own scheme.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (settings.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, as_ms(*settings.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);  // in place of the system store, not beside it
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  if (!settings.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());

  // Both always set, so that libcurl does not read the environment on its
  // own; libcurl matches the exceptions against this request's host.
  curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxies.for_scheme(is_https(hop.url)).c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, settings.proxies.none.c_str());
  // The proxy's own reply to CONNECT is not the server's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferBuffer);

  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);  // no body is sent, and none awaited
  } else {
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
  }

  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
}

struct Ended {
  std::string error;  // empty: libcurl finished the transfer
  bool cancelled = false;
  CURLcode code = CURLE_OK;  // libcurl's own, when it ended the transfer
};

// Drives the transfer to its end, until one of our own time-outs passes or
// the cancel flag is set.
Ended drive(CURLM* multi, CURL* easy, const Settings& settings, const Request& request, Transfer& t,
            const char* error_buffer) {
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return {curl_multi_strerror(mc)};
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
      const CURLcode result = msg->data.result;
      if (result == CURLE_OK) return {};
      return {error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(result)), false,
              result};
    }
    if (request.cancel != nullptr && request.cancel->load(std::memory_order_relaxed)) return {"cancelled", true};

    const auto now = Clock::now();
    milliseconds wait{1000};
    if (request.cancel != nullptr) wait = kCancelSlice;
    if (t.rate) {
      if (t.rate->too_slow(now)) return {t.rate->failure_text()};
      wait = std::min(wait, t.rate->slice());
    }
    // The whole chain's time, in libcurl's words for its own time-out.
    if (t.deadline) {
      if (now >= *t.deadline)
        return {fmt::format("Operation timed out after {} milliseconds",
                            std::chrono::duration_cast<milliseconds>(now - t.started).count())};
      wait = std::min(wait, std::chrono::ceil<milliseconds>(*t.deadline - now));
    }
    if (!t.final_head && t.sent_at && settings.header_timeout) {
      auto left = *settings.header_timeout - std::chrono::duration_cast<milliseconds>(now - *t.sent_at);
      if (left <= milliseconds::zero())
        return {fmt::format("no answer within {} ms of sending the request", settings.header_timeout->count())};
      wait = std::min(wait, left);
    } else if (t.final_head && settings.body_idle_timeout) {
      auto left = *settings.body_idle_timeout - std::chrono::duration_cast<milliseconds>(now - t.last_body);
      if (left <= milliseconds::zero())
        return {fmt::format("the response body stalled for {} ms", settings.body_idle_timeout->count())};
      wait = std::min(wait, left);
    } else if (!t.sent_at) {
      wait = std::min(wait, milliseconds{50});  // connecting: the request is not sent yet
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
  }
}

// A followed redirect keeps the method, except as libcurl changes it: 301
// and 302 turn a POST into a GET, 303 every method but GET and HEAD. A GET
// sends no body.
void follow_method(std::uint16_t status, Hop& hop) {
  const bool to_get = (hop.method == "POST" && (status == 301 || status == 302)) ||
                      (status == 303 && hop.method != "GET" && hop.method != "HEAD");
  if (!to_get) return;
  hop.method = "GET";
  hop.body.reset();
}

// "Authorization" and "Cookie" go only to the first address's origin, as
// libcurl sends them on a redirect it follows.
bool kept_off_origin(std::string_view header) {
  return starts_with_ci(header, "Authorization:") || starts_with_ci(header, "Cookie:");
}

}  // namespace

std::expected<Answer, Failure> run_transfer(Handle& handle, CURLSH* share, const Settings& settings,
                                            const Request& request, const std::string& url, BodySink& sink) {
  const std::string first_origin = origin_of(url);
  CURL* easy = handle.easy;
  Transfer t;
  t.easy = easy;
  t.sink = &sink;
  t.started = Clock::now();
  if (settings.total_timeout) t.deadline = t.started + *settings.total_timeout;
  t.rate_rule = settings.lowest_body_rate;
  Hop hop{url, request.method, request.body, is_https(url)};
  Ended ended;
  for (long followed = 0;; ++followed) {
    Slist headers;
    auto append = [&](const char* line) {
      curl_slist* next = curl_slist_append(headers.get(), line);
      if (next == nullptr) return false;
      (void)headers.release();
      headers.reset(next);
      return true;
    };
    const bool in_first_origin = origin_of(hop.url) == first_origin;
    for (const auto& h : request.headers) {
      if (!in_first_origin && kept_off_origin(h)) continue;
      if (!append(h.c_str())) return std::unexpected(Failure{"cannot set up the request headers"});
    }
    // libcurl would otherwise wait for "100 Continue" before larger bodies.
    if (!append("Expect:")) return std::unexpected(Failure{"cannot set up the request headers"});

    t.begin_hop(hop.method == "HEAD");
    configure(easy, share, settings, hop, headers.get(), handle.error, t);
    if (curl_multi_add_handle(handle.multi, easy) != CURLM_OK)
      return std::unexpected(Failure{"cannot start the HTTP transfer"});
    ended = drive(handle.multi, easy, settings, request, t, handle.error);
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(handle.multi, easy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

    if (ended.cancelled) return std::unexpected(Failure{std::move(ended.error), Failure::Kind::cancelled});
    if (!t.redirected) break;
    // A redirect's body is dropped, so one that ends short of its length
    // does not stop the chain.
    if (!ended.error.empty() && !t.cut_after_head && ended.code != CURLE_PARTIAL_FILE)
      return std::unexpected(Failure{std::move(ended.error)});
    // libcurl's own limit and words.
    if (settings.max_redirects >= 0 && followed >= settings.max_redirects)
      return std::unexpected(Failure{fmt::format("Maximum ({}) redirects followed", settings.max_redirects)});
    auto next = resolve_location(hop.url, *t.location);
    if (!next) return std::unexpected(Failure{std::move(next.error())});
    // An https request never falls back: refused before anything is sent.
    if (hop.https_only && !is_https(*next))
      return std::unexpected(Failure{fmt::format("the server redirected an https request to {}", origin_of(*next)),
                                     Failure::Kind::left_https});
    // The origin rule judges the request as it would be sent on.
    follow_method(t.current_status(), hop);
    if (auto refused = refuse_redirect(hop.method, hop.url, *next)) return std::unexpected(Failure{std::move(*refused)});
    hop.url = redirect_address(url, *next, settings.url_credentials);
    curl_easy_reset(easy);  // options go, live connections stay
    handle.error[0] = '\0';
  }

  // A head that ended without being taken as final and no body still make
  // the answer.
  if (!t.final_head && ended.error.empty() && t.current_status() >= 200) t.settle();
  if (!t.final_head) {
    if (ended.error.empty()) ended.error = "the server sent no answer";
    return std::unexpected(Failure{std::move(ended.error)});
  }
  Answer answer;
  answer.head = std::move(t.head);
  if (t.declined) {
    answer.body = BodyEnd::declined;
  } else if (t.stopped) {
    answer.body = BodyEnd::stopped;
  } else if (!ended.error.empty()) {
    answer.body = BodyEnd::broken;
    answer.body_error = std::move(ended.error);
  }
  return answer;
}

}  // namespace kel::http::detail
