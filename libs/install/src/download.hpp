#pragma once
// Fetching one stored object of an install plan into the staging folder:
// resumed with "Range", retried with a growing pause, ended promptly by the
// cancel flag, and proved by its size and digest before it counts as done.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kel/install/install_error.hpp"
#include "kel/base/sha256.hpp"
#include "kel/http/agent.hpp"

namespace kel::install {

// A body that brings less than 1 KiB a second over a minute has stalled:
// it ends as a failed request, retried and resumed from the bytes it left
// like a cut one. A working link, however poor, is far above it, and a
// minute rides out its pauses.
inline constexpr http::LowestRate kDownloadLowestRate{1024, std::chrono::seconds(60)};

// The settings of content downloads: a 20 s connection time-out and no
// other time-out, the lowest rate above, no user agent, no credentials, the
// proxies of the environment.
http::Settings download_settings();

// The HTTP agent of content downloads: its own connection pool, shared by
// the workers of one plan attempt.
class DownloadAgent {
 public:
  // Tests name a certificate file to trust, or a proxy.
  explicit DownloadAgent(http::Settings settings = download_settings());

  // Waits before a retry, given the pause that the schedule names for it;
  // returns early once `cancel` is set. The default waits `spread_pause` of
  // it.
  using Sleeper = std::function<void(std::chrono::milliseconds, const std::atomic<bool>& cancel)>;
  // Tests replace the pause to observe the schedule without waiting.
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  const Sleeper& sleeper() const { return sleeper_; }

  const http::Agent& http() const { return http_; }

 private:
  http::Agent http_;
  Sleeper sleeper_;
};

std::shared_ptr<DownloadAgent> download_agent();

// Bytes of the target now present; called on the downloading thread.
using ByteCallback = std::function<void(std::uint64_t)>;

inline constexpr int kDownloadAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstRetryPause{1000};

// A time drawn at random between half of `pause` and all of it, anew on
// every call: workers that a server refused together come back apart.
std::chrono::milliseconds spread_pause(std::chrono::milliseconds pause);

// Downloads of at least this size are put on the disk (their write-back
// starts when their body ends, and the download stage waits for them), so
// that a crash does not cost them again. A smaller one is not worth a wait
// for the disk: one found again after a crash is proved by its digest and
// fetched anew when its bytes were lost, and the build stage deletes it
// soon after it is written, usually before the kernel writes it at all (a
// deleted file whose blocks were never allocated costs the disk nothing).
constexpr std::uint64_t kDurableDownloadSize = 1 << 20;

// The target `name` lives in the open folder `dir_fd`; it is never reached
// through a link, and only a regular file of one link counts as a partial
// download. On success it exists with exactly `size` bytes hashing to `digest`.
std::expected<void, DownloadError> download_part(const DownloadAgent& agent, const std::string& url, int dir_fd,
                                                 std::string_view name, std::uint64_t size, const Sha256& digest,
                                                 const std::atomic<bool>& cancel, const ByteCallback& on_bytes);

// The same for a target path; its folder is opened without following a link
// in the folder's own name.
std::expected<void, DownloadError> download_part(const DownloadAgent& agent, const std::string& url,
                                                 const std::filesystem::path& target, std::uint64_t size,
                                                 const Sha256& digest, const std::atomic<bool>& cancel,
                                                 const ByteCallback& on_bytes);

}  // namespace kel::install
