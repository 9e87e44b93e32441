/*
 * Reads the proxy settings from the environment and picks the one for a scheme, where an empty
 * string means not set.
 */
#include "kel/http/settings.hpp"

#include <cstdlib>

namespace kel::http {
namespace {

std::string env_either_case(const char* lower, const char* upper) {
  // A variable set to nothing counts as unset, so an empty lower-case one does not hide the
  // upper-case one.
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  return {};
}

}  // namespace

const std::string& Proxies::for_scheme(bool https_scheme) const {
  const std::string& own = https_scheme ? https : http;
  return own.empty() ? all : own;
}

Proxies proxies_from_environment() {
  Proxies proxies;
  proxies.http = env_either_case("http_proxy", "HTTP_PROXY");
  proxies.https = env_either_case("https_proxy", "HTTPS_PROXY");
  proxies.all = env_either_case("all_proxy", "ALL_PROXY");
  proxies.none = env_either_case("no_proxy", "NO_PROXY");
  return proxies;
}

}  // namespace kel::http
