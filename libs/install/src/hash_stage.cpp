#include "stages.hpp"

#include <algorithm>

#include "kel/base/read_buffer.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/regular_file.hpp"
#include "failure.hpp"
#include "workers.hpp"

namespace kel::install {

// A regular file opened beneath the install folder, never through a link; the
// open does not wait, so a file swapped for a FIFO since the walk is skipped.
std::optional<Sha256> hash_beneath(int root_fd, const std::string& rel, const ReadBuffer& buffer) {
  auto file = platform::open_regular_beneath(root_fd, rel);
  if (!file) return std::nullopt;
  auto digest = sha256_fd(file->get(), buffer);
  if (!digest) return std::nullopt;
  return digest->sha256;
}

std::expected<FileDigests, InstallError> hash_stage(const InstallContext& ctx, int root_fd,
                                                    std::vector<ListedFile> files) {
  FileDigests result;
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  // Largest first (workers take from the back): a big file started last
  // would leave one core hashing it while the others stand idle.
  std::ranges::sort(files, {}, &ListedFile::size);
  std::mutex queue_mutex;
  std::mutex result_mutex;
  std::atomic<std::uint64_t> done{0};

  auto work = [&] {
    ReadBuffer buffer(kFileBuffer);
    while (true) {
      ListedFile entry;
      {
        std::lock_guard lock(queue_mutex);
        if (files.empty()) return;
        entry = std::move(files.back());
        files.pop_back();
      }
      if (cancel_requested(ctx)) return;
      if (auto digest = hash_beneath(root_fd, entry.path, buffer)) {
        std::lock_guard lock(result_mutex);
        result.emplace(entry.path, *digest);
      }
      std::uint64_t now = done.fetch_add(entry.size) + entry.size;
      report(ctx, progress::verifying(now, total));
    }
  };
  std::mutex failure_mutex;
  std::optional<std::error_code> failure;
  run_workers(hash_worker_count(ctx.concurrency, files.size()), work, [&](std::error_code ec) {
    std::lock_guard lock(failure_mutex);
    failure = ec;
  });
  if (failure) return std::unexpected(io_error(*failure));
  return result;
}

}  // namespace kel::install
