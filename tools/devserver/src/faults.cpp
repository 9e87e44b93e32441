/*
 * Keeps the list of set faults, works out what they do to a request and holds requests that are to
 * wait. A fault read by parse_fault gets its id in add(). For each request take() folds the
 * matching faults into one FaultEffects, which the caller then applies without the lock. Only
 * stall() returns to the live list, by fault id, so that removing a fault ends its waits. One
 * mutex guards all the state, and each change that can end a wait signals the condition variable.
 */
#include "faults.hpp"

#include <algorithm>
#include <chrono>

namespace kel::devserver {
namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};
// Read in both directions, by parse_fault and kind_name. A kind without a row could not be parsed
// and would be listed as "status".
constexpr KindName kKinds[] = {
    {FaultKind::Cut, "cut"},           {FaultKind::Status, "status"},         {FaultKind::IgnoreRange, "ignore_range"},
    {FaultKind::Corrupt, "corrupt"},   {FaultKind::ExtraByte, "extra_byte"}, {FaultKind::Stall, "stall"},
    {FaultKind::Trickle, "trickle"},
};

const char* kind_name(FaultKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "status";
}

bool acts_on_api(FaultKind kind) {
  return kind == FaultKind::Status || kind == FaultKind::Stall || kind == FaultKind::Trickle;
}

constexpr std::int64_t kTrickleGapMs = 1000;

}  // namespace

std::expected<Fault, std::string> parse_fault(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("a fault must be a JSON object"));
  Fault f;
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return std::unexpected(std::string("a fault needs a \"kind\""));
  bool known = false;
  for (const auto& k : kKinds) {
    if (*kind == k.name) {
      f.kind = k.kind;
      known = true;
    }
  }
  if (!known) return std::unexpected("unknown fault kind " + kind->dump());
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // A missing or null key leaves the output at its default.
  auto number = [&](const char* key, auto& out, bool optional_ok) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return optional_ok;
    // Fractions are refused, even 2.0. An unsigned value above the signed 64-bit range turns
    // negative in the conversion and is refused as well.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  if (!text("match", f.match)) return std::unexpected(std::string("\"match\" must be a string"));
  std::int64_t times = 0;
  // Without the key, times stays unset, which means no limit; a 0 would mean that the fault never
  // acts.
  if (j.contains("times") && !j["times"].is_null()) {
    if (!number("times", times, false)) return std::unexpected(std::string("\"times\" must be a whole number"));
    f.times = times;
  }
  std::int64_t bytes = 0;
  if (!number("bytes", bytes, true)) return std::unexpected(std::string("\"bytes\" must be a whole number"));
  f.bytes = static_cast<std::uint64_t>(bytes);
  std::int64_t status = 500;
  if (!number("status", status, true) || status < 100 || status > 599)
    return std::unexpected(std::string("\"status\" must be an HTTP status"));
  f.status = static_cast<int>(status);
  if (!number("ms", f.ms, true)) return std::unexpected(std::string("\"ms\" must be a whole number"));
  return f;
}

nlohmann::json fault_json(const Fault& f) {
  nlohmann::json j{{"id", f.id}, {"kind", kind_name(f.kind)}, {"match", f.match}};
  j["times"] = f.times ? nlohmann::json(*f.times) : nlohmann::json(nullptr);
  j["bytes"] = f.bytes;
  j["status"] = f.status;
  j["ms"] = f.ms;
  return j;
}

std::int64_t FaultSwitches::add(Fault fault) {
  std::lock_guard lock(mutex_);
  // Replaces whatever id the caller passed. Ids start at 1 and are not reused, even after clear(),
  // so a waiter cannot mistake a later fault for its own.
  fault.id = next_id_++;
  faults_.push_back(fault);
  return fault.id;
}

bool FaultSwitches::remove(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.id == id; });
  if (it == faults_.end()) return false;
  faults_.erase(it);
  changed_.notify_all();
  return true;
}

void FaultSwitches::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  ++generation_;
  changed_.notify_all();
}

nlohmann::json FaultSwitches::list() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : faults_) out.push_back(fault_json(f));
  return out;
}

// Goes through the faults in the order they were added. For most kinds the first match decides,
// yet later matches still use up one of their times.
FaultEffects FaultSwitches::take(std::string_view path, bool content) {
  std::lock_guard lock(mutex_);
  FaultEffects fx;
  for (auto& f : faults_) {
    bool matches = f.match.empty() ? content : path.find(f.match) != std::string_view::npos;
    if (!matches || (!content && !acts_on_api(f.kind))) continue;
    // A used-up fault stays in the list at 0. It has to: stall() waits only while its fault is
    // listed, and the last permitted use may be a stall.
    if (f.times && *f.times <= 0) continue;
    if (f.times) --*f.times;
    switch (f.kind) {
      case FaultKind::Cut:
        // The earliest cut wins: 100 and 40 give 40.
        fx.cut_after = std::min(fx.cut_after.value_or(f.bytes), f.bytes);
        break;
      case FaultKind::Status:
        if (!fx.status) fx.status = f.status;
        break;
      case FaultKind::IgnoreRange:
        fx.ignore_range = true;
        break;
      case FaultKind::Corrupt:
        if (!fx.corrupt_at) fx.corrupt_at = f.bytes;
        break;
      case FaultKind::ExtraByte:
        fx.extra_byte = true;
        break;
      case FaultKind::Stall:
        if (!fx.stall_at) {
          fx.stall_at = f.bytes;
          fx.stall_ms = f.ms;
          fx.stall_fault = f.id;
        }
        break;
      case FaultKind::Trickle:
        if (!fx.trickle_ms) {
          // A pause of 0 must not reach stall(), which would take it as a wait without limit.
          fx.trickle_ms = f.ms > 0 ? f.ms : kTrickleGapMs;
          fx.trickle_fault = f.id;
        }
        break;
    }
  }
  return fx;
}

// Waiting releases the mutex, so other requests and the control routes carry on meanwhile.
bool FaultSwitches::stall(std::int64_t fault, std::int64_t ms) {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = generation_;
  auto woken = [&] {
    return stopping_ || generation_ != seen ||
           std::none_of(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.id == fault; });
  };
  // The fault may have been removed between take() and this call, or between two bytes of a
  // trickle.
  if (woken()) return false;
  // wait_for gives the condition's value at the end, so a plain timeout yields false and is turned
  // into true.
  if (ms > 0) return !changed_.wait_for(lock, std::chrono::milliseconds(ms), woken);
  changed_.wait(lock, woken);
  return false;
}

void FaultSwitches::shutdown() {
  std::lock_guard lock(mutex_);
  // Never reset, so stalls that begin later return at once.
  stopping_ = true;
  changed_.notify_all();
}

}  // namespace kel::devserver
