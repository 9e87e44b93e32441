/*
 * Builds the HTTP agent that clients send through and encodes text for use in URL paths. Settings
 * start from api_agent_settings, may be adjusted by the caller, and are then fixed in a shared,
 * const agent.
 */
#include "kel/api/http_agent.hpp"

#include "kel/base/version.hpp"

namespace kel {

// Sets no proxies; the overload of build_http_agent without arguments adds those from the
// environment.
http::Settings api_agent_settings() {
  http::Settings settings;
  settings.connect_timeout = std::chrono::seconds(15);
  settings.header_timeout = std::chrono::seconds(60);
  settings.body_idle_timeout = std::chrono::seconds(60);
  settings.lowest_body_rate = kApiLowestBodyRate;
  settings.user_agent = std::string("kel/") + std::string(kLauncherVersion);
  settings.max_redirects = 10;
  return settings;
}

std::shared_ptr<const http::Agent> build_http_agent() {
  http::Settings settings = api_agent_settings();
  settings.proxies = http::proxies_from_environment();
  return build_http_agent(std::move(settings));
}

std::shared_ptr<const http::Agent> build_http_agent(http::Settings settings) {
  return std::make_shared<const http::Agent>(std::move(settings));
}

// Keeps unreserved characters and writes every other byte as % and two upper-case hex digits, so
// "g 1#" becomes "g%201%23" and a slash cannot split the segment.
std::string encode_path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A segment of just "." or ".." would be taken as a path step, so its dots are encoded too. Dots
  // within longer values stay.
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
