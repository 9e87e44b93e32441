/*
 * Repeats a file operation while its target is in use, sleeping between tries through a function
 * the caller supplies. Removal and renaming wrap their call in a closure and hand it to one shared
 * loop, each with its own policy. Any other error goes back to the caller at once.
 */
#include "kel/platform/busy_retry.hpp"

#include <stdio.h>  // renameat

#include <cerrno>
#include <string>
#include <thread>

#include "kel/platform/beneath.hpp"
#include "kel/platform/errno_code.hpp"

namespace kel::platform {

void sleep_for(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

bool is_busy(const std::error_code& ec) {
  return ec.category() == std::generic_category() && (ec.value() == EBUSY || ec.value() == ETXTBSY);
}

std::expected<void, std::error_code> retry_while_busy(const std::function<std::expected<void, std::error_code>()>& op,
                                                      RetryPolicy policy, const Sleeper& sleep) {
  auto wait = policy.first;
  // With max_retries at 2, op runs at most three times with two sleeps between.
  for (int retries = 0;; ++retries) {
    auto r = op();
    if (r || !is_busy(r.error()) || retries >= policy.max_retries) return r;
    sleep(wait);
    if (policy.doubling) wait *= 2;
  }
}

std::expected<void, std::error_code> remove_retrying(int dirfd, std::string_view rel, const Sleeper& sleep) {
  auto r = retry_while_busy([&] { return unlink_beneath(dirfd, rel); }, kRemoveRetry, sleep);
  // A name already gone counts as removed.
  if (!r && (r.error().value() == ENOENT || r.error().value() == ENOTDIR)) return {};
  return r;
}

std::expected<void, std::error_code> rename_at_retrying(int from_dir, std::string_view from, int to_dir,
                                                        std::string_view to, const Sleeper& sleep) {
  // renameat needs terminated strings, which a string_view does not promise; these copies serve
  // every retry.
  const std::string from_name(from), to_name(to);
  return retry_while_busy(
      [&]() -> std::expected<void, std::error_code> {
        if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) return std::unexpected(errno_code());
        return {};
      },
      kRenameRetry, sleep);
}

}  // namespace kel::platform
