#pragma once
// Renames and deletes that another process may block for a while are retried
// with bounded waits. On Linux the blocking answers are EBUSY and ETXTBSY.

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

namespace kel::platform {

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds wait);

struct RetryPolicy {
  int max_retries;                  // attempts after the first one
  std::chrono::milliseconds first;  // wait before the first retry
  bool doubling;                    // each further wait doubles the previous
};
// Rename: up to 10 retries, 50 ms doubling (51.15 s in all).
inline constexpr RetryPolicy kRenameRetry{10, std::chrono::milliseconds(50), true};
// Delete: up to 11 attempts, 200 ms apart.
inline constexpr RetryPolicy kRemoveRetry{10, std::chrono::milliseconds(200), false};

bool is_busy(const std::error_code& ec);

// Runs `op` until it succeeds, fails with something other than busy, or the
// retries are spent; the last failure is returned.
std::expected<void, std::error_code> retry_while_busy(const std::function<std::expected<void, std::error_code>()>& op,
                                                      RetryPolicy policy, const Sleeper& sleep = sleep_for);

// Deletes one file beneath `dirfd`, retried while busy; a missing file (or a
// missing folder on the way) counts as deleted.
std::expected<void, std::error_code> remove_retrying(int dirfd, std::string_view rel, const Sleeper& sleep = sleep_for);

// Renames the entry `from` of the open folder `from_dir` to `to` of the open
// folder `to_dir` (names without "/"), replacing the target, retried while busy.
std::expected<void, std::error_code> rename_at_retrying(int from_dir, std::string_view from, int to_dir,
                                                        std::string_view to, const Sleeper& sleep = sleep_for);

}  // namespace kel::platform
