#include "transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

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

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  const std::string* url = nullptr;
  BodySink* sink = nullptr;
  Head head;
  // The next header line starts a head: it is that answer's status line.
  bool head_start = true;
  bool has_location = false;
  bool final_head = false;
  bool declined = false;
  bool stopped = false;
  std::optional<Clock::time_point> sent_at;
  Clock::time_point last_body{};
  std::optional<std::string> refused_redirect;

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
    declined = !sink->open(head);
    return !declined;
  }
};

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
  if (t->final_head) return n;  // trailers of a chunked body
  if (t->head_start) {
    // Another answer's head begins; its status is libcurl's to read. Only
    // this first line is a status line, whatever a later one looks like.
    t->head_start = false;
    t->head.headers.clear();
    t->has_location = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    t->head_start = true;
    // An interim answer or a redirect that will be followed is not final.
    const std::uint16_t status = t->current_status();
    const bool interim = status < 200;
    const bool followed = status >= 300 && status < 400 && t->has_location;
    if (interim || followed) return n;
    return t->settle() ? n : 0;  // 0 ends the transfer without reading the body
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  Header header{std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))};
  if (iequals(header.name, "Location")) {
    t->has_location = true;
    const std::uint16_t status = t->current_status();
    if (status >= 300 && status < 400) {
      t->refused_redirect = refuse_redirect(t->request->method, *t->url, header.value);
      if (t->refused_redirect) return 0;  // ends the transfer before libcurl follows
    }
  }
  t->head.headers.push_back(std::move(header));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The body of a redirect that libcurl chose not to follow after all.
  if (!t->final_head && !t->settle()) return 0;
  if (t->declined) return 0;
  t->last_body = Clock::now();
  if (!t->sink->write(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

long as_ms(milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

// Every option of one transfer; the handle was reset before.
void configure(CURL* easy, CURLSH* share, const Settings& settings, const Request& request, curl_slist* headers,
               char* error_buffer, Transfer& t) {
  const bool https = is_https(*t.url);
  curl_easy_setopt(easy, CURLOPT_URL, t.url->c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https address never lets a redirect fall back to plain http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
  // Custom "Authorization" headers are dropped by libcurl when a redirect
  // leaves the first scheme, host and port; never turn that off.
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (settings.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, as_ms(*settings.connect_timeout));
  if (settings.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, as_ms(*settings.total_timeout));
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

  // Always set, so that libcurl does not read the environment on its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxies.for_scheme(https).c_str());
  if (!settings.proxies.none.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, settings.proxies.none.c_str());
  // The proxy's own reply to CONNECT is not the server's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferBuffer);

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

struct Ended {
  std::string error;  // empty: libcurl finished the transfer
  bool cancelled = false;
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
      return {error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(result))};
    }
    if (request.cancel != nullptr && request.cancel->load(std::memory_order_relaxed)) return {"cancelled", true};

    const auto now = Clock::now();
    milliseconds wait{1000};
    if (request.cancel != nullptr) wait = kCancelSlice;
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

}  // namespace

std::expected<Answer, Failure> run_transfer(Handle& handle, CURLSH* share, const Settings& settings,
                                            const Request& request, const std::string& url, BodySink& sink) {
  Slist headers;
  auto append = [&](const char* line) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& h : request.headers)
    if (!append(h.c_str())) return std::unexpected(Failure{"cannot set up the request headers"});
  // libcurl would otherwise wait for "100 Continue" before larger bodies.
  if (!append("Expect:")) return std::unexpected(Failure{"cannot set up the request headers"});

  CURL* easy = handle.easy;
  Transfer t;
  t.easy = easy;
  t.request = &request;
  t.url = &url;
  t.sink = &sink;
  configure(easy, share, settings, request, headers.get(), handle.error, t);
  if (curl_multi_add_handle(handle.multi, easy) != CURLM_OK)
    return std::unexpected(Failure{"cannot start the HTTP transfer"});
  Ended ended = drive(handle.multi, easy, settings, request, t, handle.error);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(handle.multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  if (ended.cancelled) return std::unexpected(Failure{std::move(ended.error), Failure::Kind::cancelled});
  if (t.refused_redirect) return std::unexpected(Failure{std::move(*t.refused_redirect)});
  // A head that ended without being taken as final (a redirect libcurl
  // chose not to follow) and no body still make the answer.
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
