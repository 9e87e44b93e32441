/*
 * Checks how often a busy file operation is retried and how long the pauses are, without really
 * waiting. run feeds retry_while_busy an operation with scripted answers and a wait function that
 * only records each pause, so the tests compare call counts and pauses. The last test uses the
 * real file system to remove names that do not exist.
 */
#include "kel/platform/busy_retry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

using namespace kel::platform;
using std::chrono::milliseconds;

namespace {

struct Outcome {
  int busy_answers;   // how often the operation answers busy before `final`
  int final_errno;    // 0: success
  int expect_calls;
  std::vector<long> expect_waits;
  bool expect_ok;
};

// Reads only busy_answers and final_errno from the outcome; the expectations are for the caller to
// compare. calls and waits are added to, so they must start at zero and empty.
std::expected<void, std::error_code> run(RetryPolicy policy, const Outcome& o, int& calls, std::vector<long>& waits) {
  return retry_while_busy(
      [&]() -> std::expected<void, std::error_code> {
        ++calls;
        if (calls <= o.busy_answers) return std::unexpected(std::error_code(EBUSY, std::generic_category()));
        if (o.final_errno) return std::unexpected(std::error_code(o.final_errno, std::generic_category()));
        return {};
      },
      policy, [&](milliseconds w) { waits.push_back(static_cast<long>(w.count())); });
}

TEST(BusyRetry, RenameWaitsDoubleUpToTenRetries) {
  // Two busy answers mean three calls with pauses of 50 and 100 ms between them. In the last row
  // the eleventh busy answer ends the attempts with no further pause; the ten pauses add up to
  // 51,150 ms, which is why they are recorded and not slept.
  const Outcome cases[] = {
      {0, 0, 1, {}, true},
      {2, 0, 3, {50, 100}, true},
      {1, EACCES, 2, {50}, false},  // only busy answers are retried
      {100, 0, 11, {50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600}, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<long> waits;
    auto r = run(kRenameRetry, c, calls, waits);
    EXPECT_EQ(r.has_value(), c.expect_ok);
    EXPECT_EQ(calls, c.expect_calls);
    EXPECT_EQ(waits, c.expect_waits);
    if (!r) {
      EXPECT_TRUE(r.error().value() == EBUSY || r.error().value() == c.final_errno);
    }
  }
}

TEST(BusyRetry, RemoveMakesElevenAttemptsTwoHundredMsApart) {
  int calls = 0;
  std::vector<long> waits;
  auto r = run(kRemoveRetry, {100, 0, 0, {}, false}, calls, waits);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(calls, 11);
  // Eleven attempts have ten pauses between them, two seconds in all.
  EXPECT_EQ(waits, std::vector<long>(10, 200));
}

TEST(BusyRetry, RemovingAMissingFileSucceeds) {
  EXPECT_TRUE(is_busy(std::error_code(ETXTBSY, std::generic_category())));
  EXPECT_FALSE(is_busy(std::error_code(ENOENT, std::generic_category())));
  int fd = ::open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The first path lacks its parent folder, the second only the file; both count as removed.
  EXPECT_TRUE(remove_retrying(fd, "kel-no-such-file-here/x").has_value());
  EXPECT_TRUE(remove_retrying(fd, "kel-no-such-file-here").has_value());
  ::close(fd);
}

}  // namespace
