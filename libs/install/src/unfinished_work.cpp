#include "kel/install/unfinished_work.hpp"

#include <string>

#include "kel/base/fd_io.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/install/lock.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/durable.hpp"
#include "kel/platform/fd_io.hpp"
#include "kel/platform/regular_file.hpp"
#include "failure.hpp"
#include "folder_access.hpp"
#include "kel_folder.hpp"
#include "uninstall_record.hpp"

namespace kel::install {

namespace {

class UnfinishedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kel-install-unfinished"; }
  std::string message(int code) const override {
    switch (static_cast<UnfinishedErrc>(code)) {
      case UnfinishedErrc::commit:
        return "the last install or update did not finish; repair or update the game to complete it";
      case UnfinishedErrc::uninstall: return "the last uninstall did not finish; uninstall the game again to complete it";
    }
    return "unknown error";
  }
};

constexpr std::string_view kUninstallTemporary = ".kel/uninstall.tmp";

// The bytes of one of the folder's records, or none when none is there.
std::expected<std::optional<std::string>, std::error_code> read_record(int root_fd, std::string_view rel) {
  auto bytes = platform::read_regular_beneath(root_fd, rel, kMaxRecordFileBytes);
  if (bytes) return std::move(*bytes);
  if (no_record_there(bytes.error())) return std::nullopt;
  return std::unexpected(bytes.error());
}

InstallError error_for(UnfinishedKind kind) {
  return io_error(make_error_code(kind == UnfinishedKind::commit ? UnfinishedErrc::commit : UnfinishedErrc::uninstall));
}

bool own(const InstallState& state, const InstallContext& ctx) {
  return state.game == ctx.game && state.platform == ctx.platform;
}

}  // namespace

const std::error_category& unfinished_category() {
  static const UnfinishedCategory category;
  return category;
}

bool no_record_there(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels || ec == platform::IoErrc::not_regular_file ||
         ec == platform::IoErrc::too_large;
}

std::expected<std::optional<UninstallRecord>, std::error_code> read_uninstall_record(int root_fd) {
  auto bytes = read_record(root_fd, kUninstallFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto record = json::read_json<UninstallRecord>(**bytes);
  if (!record) return UninstallRecord{};
  return std::move(*record);
}

std::expected<void, std::error_code> write_uninstall_record(int root_fd, const UninstallRecord& record) {
  {
    auto created = platform::create_exclusive(root_fd, kUninstallTemporary);
    if (!created) return std::unexpected(created.error());
    UniqueFd file(*created);
    if (auto written = write_all(file.get(), json::to_pretty(record)); !written) return written;
    if (auto synced = platform::sync_fd(file.get()); !synced) return synced;
  }
  if (auto renamed = platform::rename_beneath(root_fd, kUninstallTemporary, kUninstallFile); !renamed) return renamed;
  return platform::sync_parent_beneath(root_fd, kUninstallFile);
}

std::expected<UnfinishedWork, std::error_code> unfinished_work_at(int root_fd) {
  auto record = platform::stat_beneath(root_fd, kUninstallFile);
  if (record) return UnfinishedWork{UnfinishedKind::uninstall, std::nullopt};
  if (!no_record_there(record.error())) return std::unexpected(record.error());
  auto bytes = read_record(root_fd, kJournalFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return UnfinishedWork{};
  auto journal = read_journal(**bytes);
  if (!journal) return UnfinishedWork{};
  return UnfinishedWork{UnfinishedKind::commit, std::move(journal->state)};
}

std::optional<InstallError> unfinished_work_error(int root_fd) {
  auto now = unfinished_work_at(root_fd);
  if (!now) return io_error(now.error());
  if (now->kind == UnfinishedKind::none) return std::nullopt;
  return error_for(now->kind);
}

std::expected<std::optional<InstallState>, InstallError> repair_target(const InstallContext& ctx) {
  auto folder = open_install_folder(ctx.root);
  if (!folder) return std::unexpected(folder.error());
  auto work = unfinished_work_at(folder->get());
  if (!work) return std::unexpected(journal_unreadable(ctx.root, work.error()));
  if (work->kind == UnfinishedKind::uninstall) return std::unexpected(error_for(UnfinishedKind::uninstall));
  if (work->committing && own(*work->committing, ctx)) return std::move(work->committing);
  auto state = folder_state(folder->get(), ctx.root);
  if (!state) return std::unexpected(state.error());
  if (!*state || !own(**state, ctx)) return std::nullopt;
  return std::move(*state);
}

}  // namespace kel::install
