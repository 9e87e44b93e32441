#pragma once
// Fault switches that tests set to make requests fail in chosen ways.
//
// A fault matches a request when its `match` text occurs in the request path;
// a fault with an empty `match` matches every content (object) request.
// Byte-level kinds act on content answers only; "status", "stall" and
// "trickle" also act on API answers (those need a non-empty `match`). `times` limits how many
// matching requests a fault acts on; without it, it acts on every one.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kel::devserver {

enum class FaultKind {
  Cut,          // close the connection after `bytes` bytes of the body
  Status,       // answer `status` (default 500) instead
  IgnoreRange,  // answer 200 with the whole object even when a Range was asked
  Corrupt,      // flip the body byte at offset `bytes`
  ExtraByte,    // send one byte more than the object has
  Stall,        // stop after `bytes` bytes for `ms` milliseconds (0: until the faults are cleared)
  Trickle,      // after the head, one body byte each `ms` milliseconds (0: 1000) until the fault is cleared
};

struct Fault {
  std::int64_t id = 0;
  FaultKind kind = FaultKind::Status;
  std::string match;
  std::optional<std::int64_t> times;
  std::uint64_t bytes = 0;
  int status = 500;
  std::int64_t ms = 0;
};

// Reads one fault from its JSON form: {"kind": "cut", "match": "...", ...}.
std::expected<Fault, std::string> parse_fault(const nlohmann::json& j);
nlohmann::json fault_json(const Fault& fault);

// What the faults that matched one request ask for.
struct FaultEffects {
  std::optional<int> status;
  std::optional<std::uint64_t> cut_after;
  bool ignore_range = false;
  std::optional<std::uint64_t> corrupt_at;
  bool extra_byte = false;
  std::optional<std::uint64_t> stall_at;
  std::int64_t stall_ms = 0;
  std::int64_t stall_fault = 0;  // the id of the fault that asks for the stall
  std::optional<std::int64_t> trickle_ms;  // the pause before each byte
  std::int64_t trickle_fault = 0;

  bool any() const {
    return status || cut_after || ignore_range || corrupt_at || extra_byte || stall_at || trickle_ms;
  }
};

class FaultSwitches {
 public:
  std::int64_t add(Fault fault);
  bool remove(std::int64_t id);
  void clear();
  nlohmann::json list() const;

  // Counts the request against every fault that matches it.
  FaultEffects take(std::string_view path, bool content);
  // Waits out a stall of fault `fault`; returns early when that fault is
  // removed, when the faults are cleared or when the server stops. Removing
  // another fault leaves it waiting, so a test can let held requests go one
  // at a time. True when the whole time passed with the fault still set.
  bool stall(std::int64_t fault, std::int64_t ms);
  // Wakes every stall for good.
  void shutdown();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Fault> faults_;
  std::int64_t next_id_ = 1;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace kel::devserver
