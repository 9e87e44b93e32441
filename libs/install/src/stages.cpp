/*
 * Runs the download, copy and build stages and turns what goes wrong in each into one result.
 * Downloads and builds hand a shared `work` loop to run_workers: each turn takes one item, then
 * looks at the single failure slot before working on it, so a failure stops new items while those
 * under way still end. Copies and builds count into the same ApplyProgress, so the build stage
 * goes on from the count the copies reached.
 */
#include "stages.hpp"

#include <algorithm>
#include <deque>

#include "kel/platform/durable.hpp"
#include "build.hpp"
#include "download.hpp"
#include "failure.hpp"
#include "workers.hpp"

namespace kel::install {

DownloadOutcome download_stage(const InstallContext& ctx, const std::vector<PlanItem>& items,
                               const StagingFolders& staging) {
  auto agent = download_agent();
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  DownloadOutcome failure;
  std::deque<std::atomic<std::uint64_t>> slots(items.size());
  std::atomic<std::uint64_t> byte_total{0};
  std::atomic<std::uint64_t> files_done{0};
  std::uint64_t to_fetch = 0;
  for (const auto& item : items) to_fetch += item.stored_size;
  const std::uint64_t files_total = items.size();

  auto failed = [&] {
    std::lock_guard lock(failure_mutex);
    return !std::holds_alternative<std::monostate>(failure);
  };
  // A worker still busy when another fails may store its own outcome afterwards; the later value
  // replaces the earlier one.
  auto store = [&](DownloadOutcome value) {
    std::lock_guard lock(failure_mutex);
    failure = std::move(value);
  };

  auto work = [&] {
    while (true) {
      std::size_t index = next.fetch_add(1);
      if (index >= items.size()) return;
      // An index taken and dropped here goes to no other worker, which is fine because the stored
      // failure already decides the outcome.
      if (failed()) return;
      const PlanItem& item = items[index];
      auto on_bytes = [&, index](std::uint64_t present) {
        // `present` is the item's bytes so far, not an increment, so only its difference from the
        // slot's old value goes into the total. The difference may wrap, and the unsigned sum
        // still comes out right when the count falls: with a total of 1000 and a slot going from
        // 700 to 200, the total becomes 500.
        std::uint64_t previous = slots[index].exchange(present);
        std::uint64_t now = byte_total.fetch_add(present - previous) + (present - previous);
        report(ctx, progress::downloading(now, to_fetch, files_done.load(), files_total));
      };
      auto result = download_part(*agent, item.url, staging.dl.get(), item.stored_sha256.hex(), item.stored_size,
                                  item.stored_sha256, *ctx.cancel, on_bytes);
      if (result) {
        std::uint64_t finished = files_done.fetch_add(1) + 1;
        report(ctx, progress::downloading(byte_total.load(), to_fetch, finished, files_total));
        continue;
      }
      const DownloadError& error = result.error();
      if (error.is<DownloadError::Cancelled>()) {
        store(InstallError::cancelled());
      } else if (error.is<DownloadError::Expired>()) {
        store(LinksExpired{});
      } else {
        store(InstallError::download(error));
      }
    }
  };
  run_workers(download_worker_count(ctx.concurrency, items.size()), work,
              [&](std::error_code ec) { store(io_error(ec)); });
  // Each large download started its write-back when its body ended; one wait
  // here puts them all on the disk before the build stage relies on them, in
  // place of a flush per file.
  const bool any_durable = std::ranges::any_of(items, [](const PlanItem& item) {
    return item.stored_size >= kDurableDownloadSize;
  });
  // The slot is read without its mutex because no worker is left to write it once run_workers has
  // returned.
  if (std::holds_alternative<std::monostate>(failure) && any_durable) {
    if (auto synced = platform::sync_filesystem(staging.dl.get()); !synced) return io_error(synced.error());
  }
  return failure;
}

// Callable from several workers at once: each gets its own count, the old value plus one, but two
// reports may arrive in the opposite order of their counts.
void ApplyProgress::object_applied(const InstallContext& ctx) {
  std::uint64_t now = applied.fetch_add(1) + 1;
  report(ctx, progress::applying(now, total));
}

std::optional<InstallError> copy_stage(const InstallContext& ctx, const std::vector<LocalCopy>& copies, int root_fd,
                                       const StagingFolders& staging, ApplyProgress& apply) {
  for (const auto& copy : copies) {
    // Three outcomes: an error ends the stage, true counts as one applied object, and false only
    // records the digest so that the remaining copies still run.
    auto copied = copy_object(root_fd, staging, copy.digest, copy.path);
    if (!copied) return std::move(copied.error());
    if (*copied) {
      apply.object_applied(ctx);
    } else {
      apply.add_bad(copy.digest);
    }
  }
  return std::nullopt;
}

std::optional<InstallError> build_stage(const InstallContext& ctx, const std::vector<PlanItem>& items,
                                        const FileDigests& have, int root_fd, const StagingFolders& staging,
                                        ApplyProgress& apply) {
  std::vector<const PlanItem*> queue;
  queue.reserve(items.size());
  // The pointers stay valid because `items` outlives the workers. Items are taken from the back,
  // so the last one listed is built first.
  for (const auto& item : items) queue.push_back(&item);
  std::mutex queue_mutex;
  std::mutex failure_mutex;
  std::optional<InstallError> failure;
  auto store = [&](InstallError error) {
    std::lock_guard lock(failure_mutex);
    failure = std::move(error);
  };
  auto failed = [&] {
    std::lock_guard lock(failure_mutex);
    return failure.has_value();
  };
  auto work = [&] {
    while (true) {
      const PlanItem* item = nullptr;
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) return;
        item = queue.back();
        queue.pop_back();
      }
      // A cancel stores no failure, so an empty result does not prove that every item was built;
      // the caller has to check the flag itself.
      if (cancel_requested(ctx)) return;
      if (failed()) return;
      auto built = build_object(root_fd, staging, have, *item);
      if (!built) {
        store(std::move(built.error()));
        continue;
      }
      if (*built) {
        apply.object_applied(ctx);
        continue;
      }
      // For a patch the digest at fault is that of the base it was applied to, not of the item
      // being built.
      if (const auto* patch = std::get_if<PatchSource>(&item->source)) apply.add_bad(patch->from);
    }
  };
  run_workers(build_worker_count(ctx.concurrency, items.size()), work,
              [&](std::error_code ec) { store(io_error(ec)); });
  return failure;
}

}  // namespace kel::install
