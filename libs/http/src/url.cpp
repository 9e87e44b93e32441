#include "url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "kel/http/agent.hpp"
#include "text.hpp"

namespace kel::http {
namespace detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// How the transport itself reads an address: request addresses go out as
// they are written (no dot segment is removed), and any scheme parses so that
// it can be named in a refusal.
constexpr unsigned kParseFlags = CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME;
// How libcurl reads the address of a request (CURLOPT_URL, with
// CURLOPT_PATH_AS_IS set).
constexpr unsigned kRequestFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
// How a Location is read against the address it came from: its dot segments
// are removed, as a reference is resolved (and as libcurl follows one).
constexpr unsigned kLocationFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

Url parse(const std::string& text, unsigned flags) {
  Url url(curl_url());
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) url.reset();
  return url;
}

// The part as stored; none when the address has no such part.
std::optional<std::string> raw_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  std::string out = raw_part(url, part, flags).value_or("");
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string origin_of(CURLU* url) {
  return fmt::format("{}://{}:{}", url_part(url, CURLUPART_SCHEME), url_part(url, CURLUPART_HOST),
                     url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

}  // namespace

std::string scheme_of(const std::string& url) {
  Url parsed = parse(url, kRequestFlags);
  return parsed ? url_part(parsed.get(), CURLUPART_SCHEME) : std::string();
}

bool is_https(const std::string& url) { return scheme_of(url) == "https"; }

std::string origin_of(const std::string& url) {
  Url parsed = parse(url, kRequestFlags);
  return parsed ? origin_of(parsed.get()) : std::string();
}

std::expected<std::string, std::string> resolve_location(const std::string& from, std::string_view location) {
  Url url = parse(from, kRequestFlags);
  if (!url) return std::unexpected(std::string("the address in use cannot be read"));
  // A relative location resolves against the address in use.
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), kLocationFlags);
      uc != CURLUE_OK)
    return std::unexpected(fmt::format("The redirect target URL could not be parsed: {}", curl_url_strerror(uc)));
  auto out = raw_part(url.get(), CURLUPART_URL);
  if (!out) return std::unexpected(std::string("The redirect target URL could not be parsed"));
  return *out;
}

std::string redirect_address(const std::string& first, const std::string& next, UrlCredentials credentials) {
  Url url = parse(next, kRequestFlags);
  Url start = parse(first, kRequestFlags);
  if (!url || !start) return next;
  const bool own_origin = origin_of(url.get()) == origin_of(start.get());
  if (!own_origin || credentials == UrlCredentials::dropped) {
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  } else if (!raw_part(url.get(), CURLUPART_USER)) {
    // Back in the first origin the first address's credentials apply again.
    auto user = raw_part(start.get(), CURLUPART_USER);
    auto password = raw_part(start.get(), CURLUPART_PASSWORD);
    if (user) curl_url_set(url.get(), CURLUPART_USER, user->c_str(), 0);
    if (password) curl_url_set(url.get(), CURLUPART_PASSWORD, password->c_str(), 0);
  }
  return raw_part(url.get(), CURLUPART_URL).value_or(next);
}

std::optional<std::string> refuse_redirect(std::string_view method, const std::string& url, const std::string& next) {
  if (method == "GET" || method == "HEAD") return std::nullopt;
  const std::string from = origin_of(url);
  const std::string to = origin_of(next);
  if (!from.empty() && from == to) return std::nullopt;
  return fmt::format("the server redirected the request to another origin ({}); a request with a body is not sent on",
                     to.empty() ? next : to);
}

}  // namespace detail

std::expected<std::string, Failure> usable_url(const std::string& url, UrlCredentials credentials) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(Failure{fmt::format("{}: {}", why, url), Failure::Kind::address});
  };
  detail::Url parsed = detail::parse(url, detail::kParseFlags);
  if (!parsed) return refused("not a valid address");
  const std::string scheme = detail::url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return refused("not an http or https address");
  if (credentials == UrlCredentials::sent) return url;
  curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
  auto clean = detail::raw_part(parsed.get(), CURLUPART_URL);
  if (!clean) return refused("not a valid address");
  return *clean;
}

}  // namespace kel::http
