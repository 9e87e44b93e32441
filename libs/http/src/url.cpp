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

// Request addresses go out as they are written: no dot segment is removed.
constexpr unsigned kParseFlags = CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME;
// How libcurl reads the address of a request (CURLOPT_URL, with
// CURLOPT_PATH_AS_IS set).
constexpr unsigned kRequestFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// "scheme://host:port" of `location` read against `base`, the port always
// given; empty when either does not parse.
std::string origin_of(const std::string& base, std::string_view location) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), kParseFlags) != CURLUE_OK) return {};
  // A relative location resolves against the address already held.
  if (!location.empty() &&
      curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), kParseFlags) != CURLUE_OK)
    return {};
  return fmt::format("{}://{}:{}", url_part(url.get(), CURLUPART_SCHEME), url_part(url.get(), CURLUPART_HOST),
                     url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
}

}  // namespace

std::string scheme_of(const std::string& url) {
  Url parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), kRequestFlags) != CURLUE_OK) return {};
  return url_part(parsed.get(), CURLUPART_SCHEME);
}

bool is_https(const std::string& url) { return scheme_of(url) == "https"; }

std::optional<std::string> refuse_redirect(std::string_view method, const std::string& url, std::string_view location) {
  if (method == "GET") return std::nullopt;
  const std::string from = origin_of(url, "");
  const std::string to = origin_of(url, location);
  if (!from.empty() && from == to) return std::nullopt;
  return fmt::format("the server redirected the request to another origin ({}); a request with a body is not sent on",
                     to.empty() ? std::string(location) : to);
}

}  // namespace detail

std::expected<std::string, Failure> usable_url(const std::string& url, UrlCredentials credentials) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(Failure{fmt::format("{}: {}", why, url), Failure::Kind::address});
  };
  detail::Url parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), detail::kParseFlags) != CURLUE_OK)
    return refused("not a valid address");
  const std::string scheme = detail::url_part(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return refused("not an http or https address");
  if (credentials == UrlCredentials::sent) return url;
  curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* clean = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &clean, 0) != CURLUE_OK || clean == nullptr)
    return refused("not a valid address");
  std::string out(clean);
  curl_free(clean);
  return out;
}

}  // namespace kel::http
