#pragma once
// The log of the requests the server received, for tests to read back.
// Passwords in sign-in bodies and sign-in tokens are never kept.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kel::devserver {

struct LoggedRequest {
  std::uint64_t seq = 0;
  std::string method;
  std::string target;  // path and query as sent
  std::optional<std::string> range;
  // "Bearer " exactly when the header held no token, "Bearer <redacted>"
  // when it held one, the header as sent otherwise; none when absent.
  std::optional<std::string> authorization;
  std::optional<std::string> user_agent;
  std::optional<std::string> content_type;
  std::optional<std::string> body;
};

class RequestLog {
 public:
  static constexpr std::size_t kLimit = 10000;  // oldest entries go first

  void add(LoggedRequest entry);
  nlohmann::json since(std::uint64_t seq) const;
  void clear();

  // The body to keep for a request: sign-in bodies lose their password.
  static std::string redact_body(std::string_view path, const std::string& body);
  static std::optional<std::string> redact_authorization(std::optional<std::string> header);

 private:
  mutable std::mutex mutex_;
  std::deque<LoggedRequest> entries_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace kel::devserver
