/*
 * Keeps a bounded, numbered list of requests in memory and gives it out as JSON. add stores an
 * entry as handed over, so callers must pass the body and authorization through the redact
 * functions first. One mutex guards the entries and the counter.
 */
#include "request_log.hpp"

#include "json_text.hpp"

namespace kel::devserver {

void RequestLog::add(LoggedRequest entry) {
  std::lock_guard lock(mutex_);
  // Numbering under the lock keeps entries_ in rising seq order; a seq set by the caller is
  // overwritten.
  entry.seq = next_seq_++;
  entries_.push_back(std::move(entry));
  while (entries_.size() > kLimit) entries_.pop_front();
}

nlohmann::json RequestLog::since(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  for (const auto& e : entries_) {
    if (e.seq <= seq) continue;
    out.push_back({{"seq", e.seq},
                   {"method", e.method},
                   {"target", e.target},
                   {"range", opt(e.range)},
                   {"authorization", opt(e.authorization)},
                   {"user_agent", opt(e.user_agent)},
                   {"content_type", opt(e.content_type)},
                   {"body", opt(e.body)}});
  }
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  // next_seq_ is kept, so a seq that a reader remembered from before the clear still works with
  // since.
  entries_.clear();
}

std::string RequestLog::redact_body(std::string_view path, const std::string& body) {
  if (path != "/api/v1/auth/login" && path != "/api/v1/auth/redeem") return body;
  auto j = parse_json(body);
  // Other text is replaced whole, because a password inside it could not be located and blanked.
  if (!j.is_object()) return "<not a JSON object>";
  if (j.contains("password")) j["password"] = "<redacted>";
  return j.dump();
}

std::optional<std::string> RequestLog::redact_authorization(std::optional<std::string> header) {
  if (!header) return header;
  if (header->starts_with("Bearer ") && header->size() > 7) return std::string("Bearer <redacted>");
  return header;
}

}  // namespace kel::devserver
