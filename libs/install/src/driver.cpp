#include "kel/install/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "kel/api/api_client.hpp"
#include "kel/install/lock.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/install/verify.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/disk_space.hpp"
#include "kel/platform/durable.hpp"
#include "commit.hpp"
#include "failure.hpp"
#include "folder_access.hpp"
#include "records.hpp"
#include "stages.hpp"
#include "staging.hpp"
#include "uninstall_steps.hpp"

namespace kel::install {

namespace {

constexpr int kAttempts = 3;

// An attempt ends by committing, by failing the run, or by asking for a new plan.
enum class AttemptEnd { excluding, new_links };
using Failure = std::variant<InstallError, AttemptEnd>;

class Run {
 public:
  Run(const InstallContext& ctx, std::int64_t release_id, bool repair)
      : ctx_(ctx), release_id_(release_id), repair_(repair) {}

  std::expected<InstallState, InstallError> go();

 private:
  // What one attempt learns on its way from the plan to the commit.
  struct Attempt {
    FileDigests have;
    Plan plan;
    std::vector<FileEntry> needed;
    StagingFolders staging;
    std::vector<LocalCopy> copies;
    std::vector<PlanItem> downloads;
  };

  // One plan attempt: plan, sources, room, staging, commit.
  std::expected<InstallState, Failure> attempt(const FileDigests& good, const std::set<Sha256>& excluded);
  std::expected<void, Failure> fetch_checked_plan(Attempt& a);
  std::expected<void, Failure> sort_sources(Attempt& a);
  std::expected<void, Failure> check_free_space(const Attempt& a);
  std::expected<void, Failure> stage_objects(Attempt& a);
  std::expected<InstallState, Failure> commit(const Attempt& a);
  void remember_if_staged(const StagingFolders& staging, const Sha256& digest) {
    if (staged_object(staging.obj.get(), digest)) proven_.insert(digest);
  }

  const InstallContext& ctx_;
  std::int64_t release_id_;
  bool repair_;
  std::optional<InstallState> previous_;
  int root_fd_ = -1;
  std::vector<Sha256> bad_;
  // Staged objects hashed in this run: built or copied by it (hashed as
  // they were written), or left by an earlier run and hashed again.
  ProvenObjects proven_;
};

std::expected<InstallState, InstallError> Run::go() {
  std::error_code ec;
  std::filesystem::create_directories(ctx_.root, ec);
  if (ec) return std::unexpected(io_error(ec));
  // A second launcher process in the same folder would stage and commit
  // over this one; it is refused until this run ends. The whole run works
  // beneath the locked descriptor.
  auto lock = lock_install_dir(ctx_.root);
  if (!lock) return std::unexpected(io_error(lock.error()));
  root_fd_ = lock->fd();
  // The user chose to remove what an unfinished uninstall lists: that ends first.
  if (auto finished = finish_unfinished_uninstall(ctx_.root, root_fd_); !finished) {
    return std::unexpected(finished.error());
  }

  // Another game's unfinished commit is that game's to finish: applied here,
  // it would bring in the other game over whatever this one has here.
  auto journal = load_journal(root_fd_);
  if (!journal) return std::unexpected(record_unreadable(ctx_.root, journal.error()));
  if (*journal && (*journal)->state.game != ctx_.game) {
    return std::unexpected(other_game_unfinished((*journal)->state.game));
  }
  if (auto recovered = recover_journal(root_fd_, ctx_.root, repair_); !recovered) {
    return std::unexpected(recovered.error());
  }

  // A state that cannot be read is no empty folder to install into.
  auto state = folder_state(root_fd_, ctx_.root);
  if (!state) return std::unexpected(state.error());
  if (*state && (*state)->game != ctx_.game) return std::unexpected(InstallError::other_game((*state)->game));
  if (*state && (*state)->platform == ctx_.platform) previous_ = std::move(*state);

  FileDigests good;
  if (repair_) {
    auto scan = scan_install(ctx_, root_fd_);
    if (!scan) return std::unexpected(scan.error());
    good = std::move(*scan);
  }
  std::set<Sha256> excluded;
  for (int number = 0; number < kAttempts; ++number) {
    if (!repair_) good = previous_ ? trusted_files(previous_->files, root_fd_) : FileDigests{};
    auto result = attempt(good, excluded);
    if (result) return std::move(*result);
    if (auto* error = std::get_if<InstallError>(&result.error())) return std::unexpected(std::move(*error));
    if (number == kAttempts - 1) break;
    if (std::get<AttemptEnd>(result.error()) == AttemptEnd::excluding) excluded.insert(bad_.begin(), bad_.end());
  }
  return std::unexpected(InstallError::download(DownloadError::hash_mismatch()));
}

std::expected<InstallState, Failure> Run::attempt(const FileDigests& good, const std::set<Sha256>& excluded) {
  if (cancel_requested(ctx_)) return std::unexpected(InstallError::cancelled());
  report(ctx_, progress::planning());

  Attempt a;
  a.have = usable_files(good, excluded);
  if (auto planned = fetch_checked_plan(a); !planned) return std::unexpected(planned.error());
  if (auto sorted = sort_sources(a); !sorted) return std::unexpected(sorted.error());
  if (auto room = check_free_space(a); !room) return std::unexpected(room.error());
  if (auto staged = stage_objects(a); !staged) return std::unexpected(staged.error());
  a.staging = {};  // closed before the commit removes the folders
  return commit(a);
}

// The plan for what this folder has, its manifest checked before anything is
// fetched for it.
std::expected<void, Failure> Run::fetch_checked_plan(Attempt& a) {
  PlanRequest request;
  request.have.reserve(a.have.size());
  for (const auto& [path, digest] : a.have) request.have.push_back({path, digest});
  auto plan = fetch_plan(ctx_.api, release_id_, ctx_.platform, request);
  if (!plan) return std::unexpected(InstallError::api(plan.error()));
  if (auto checked = check_manifest(plan->manifest); !checked) {
    return std::unexpected(bad_manifest(checked.error()));
  }
  a.plan = std::move(*plan);
  return {};
}

// Each object the release needs and "obj" lacks (or holds with other bytes)
// comes from a local file with its digest or else from the plan's download.
std::expected<void, Failure> Run::sort_sources(Attempt& a) {
  std::unordered_map<Sha256, std::string> local_sources;
  for (const auto& [path, digest] : a.have) local_sources.try_emplace(digest, path);
  std::unordered_map<Sha256, const PlanItem*> items_by_digest;
  for (const auto& item : a.plan.items) items_by_digest[item.to] = &item;

  a.needed = needed_files(a.have, a.plan.manifest.files);
  std::vector<Sha256> digests;
  for (const auto& f : a.needed) digests.push_back(f.sha256);
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());

  auto staging = open_staging(root_fd_, a.plan.release_id);
  if (!staging) return std::unexpected(io_error(staging.error()));
  a.staging = std::move(*staging);
  if (auto proved = prove_staged_objects(ctx_, a.staging, digests, proven_); !proved) {
    return std::unexpected(proved.error());
  }
  for (const auto& digest : digests) {
    if (proven_.contains(digest) && staged_object(a.staging.obj.get(), digest)) continue;
    if (auto it = local_sources.find(digest); it != local_sources.end()) {
      a.copies.push_back({digest, it->second});
    } else if (auto item = items_by_digest.find(digest); item != items_by_digest.end()) {
      a.downloads.push_back(*item->second);
    } else {
      return std::unexpected(bad_manifest(fmt::format("no source for {}", digest.hex())));
    }
  }
  return {};
}

std::expected<void, Failure> Run::check_free_space(const Attempt& a) {
  std::vector<Sha256> copied;
  copied.reserve(a.copies.size());
  for (const auto& copy : a.copies) copied.push_back(copy.digest);
  const std::uint64_t need = space_needed(a.downloads, copied, a.needed);
  if (auto free = platform::free_disk_space(root_fd_); free && need > *free) {
    return std::unexpected(InstallError::no_space((need - *free) >> 20, *free >> 20));
  }
  return {};
}

// Downloads, local copies and builds put every needed object into "obj";
// objects whose bytes did not match end the attempt to be excluded.
std::expected<void, Failure> Run::stage_objects(Attempt& a) {
  auto fetched = download_stage(ctx_, a.downloads, a.staging);
  if (auto* failure = std::get_if<InstallError>(&fetched)) return std::unexpected(std::move(*failure));
  if (std::holds_alternative<LinksExpired>(fetched)) {
    return std::unexpected(AttemptEnd::new_links);
  }

  ApplyProgress apply;
  apply.total = a.copies.size() + a.downloads.size();
  if (auto failure = copy_stage(ctx_, a.copies, root_fd_, a.staging, apply)) {
    return std::unexpected(std::move(*failure));
  }
  auto built = build_stage(ctx_, a.downloads, a.have, root_fd_, a.staging, apply);
  // What this attempt put into "obj" was hashed as it was written.
  for (const auto& copy : a.copies) remember_if_staged(a.staging, copy.digest);
  for (const auto& item : a.downloads) remember_if_staged(a.staging, item.to);
  if (built) return std::unexpected(std::move(*built));
  if (cancel_requested(ctx_)) return std::unexpected(InstallError::cancelled());
  if (!apply.bad_hashes.empty()) {
    bad_ = apply.bad_hashes;
    return std::unexpected(AttemptEnd::excluding);
  }
  return {};
}

// The decision as a journal, then its application.
std::expected<InstallState, Failure> Run::commit(const Attempt& a) {
  report(ctx_, progress::committing());
  Journal journal;
  journal.state.game = ctx_.game;
  journal.state.release_id = a.plan.release_id;
  journal.state.version = a.plan.version;
  journal.state.platform = a.plan.manifest.platform;
  journal.state.exe = a.plan.manifest.exe;
  journal.state.args = a.plan.manifest.args;
  journal.state.files = a.plan.manifest.files;
  journal.moves = moves_for(a.needed);
  if (previous_) journal.deletes = stale_paths(previous_->files, a.plan.manifest.files);

  if (auto placeable = check_commit_targets(root_fd_, ctx_.root, journal); !placeable) {
    return std::unexpected(placeable.error());
  }
  // Every built and copied object, and its name in "obj", is on disk before
  // a journal names it: one wait for the whole file system in place of a
  // flush per object (each started its write-back when it was written).
  if (auto synced = platform::sync_filesystem(root_fd_); !synced) return std::unexpected(io_error(synced.error()));
  if (auto written = write_journal_file_at(root_fd_, journal); !written) {
    return std::unexpected(io_error(written.error()));
  }
  if (auto applied = apply_journal(root_fd_, ctx_.root, journal); !applied) return std::unexpected(applied.error());
  report(ctx_, progress::done(journal.state.version));
  return journal.state;
}

}  // namespace

std::expected<InstallState, InstallError> install_release(const InstallContext& ctx, std::int64_t release_id,
                                                          bool repair) {
  return without_throwing([&] { return Run(ctx, release_id, repair).go(); });
}

}  // namespace kel::install
