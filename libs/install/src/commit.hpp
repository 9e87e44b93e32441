#pragma once
// The commit: carrying out a journal so that the staged release becomes the
// installed one, and finishing a journal that an earlier run left behind.
// Every step can run again after a crash without harm.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kel/install/install_error.hpp"
#include "kel/install/state.hpp"

namespace kel::install {

// Each works beneath the open install folder `root_fd`; `root`, the path it
// was opened from, only names files in messages.

// Finishes a journal left in the folder; an unreadable journal is deleted.
// A repair also drops a journal that can never finish (a staged object gone
// and its target not holding the object's bytes): the repair hashes the
// folder and fetches what lacks.
std::expected<void, InstallError> recover_journal(int root_fd, const std::filesystem::path& root, bool repair = false);

// Stale files first (and the folders they leave empty), then the staged
// objects into place, their exec bits, a flush of every folder touched, the
// new state, the journal's removal and the staging folder's, and a flush of
// ".kel": a success returned is one that a power cut cannot take back.
std::expected<void, InstallError> apply_journal(int root_fd, const std::filesystem::path& root, const Journal& journal);

// Refuses, before a journal is written, what would make applying it fail on
// every run: a target whose folder cannot be made because a file or link that
// the journal does not delete is in its way, or a target that is a folder
// holding files the journal does not delete.
std::expected<void, InstallError> check_commit_targets(int root_fd, const std::filesystem::path& root,
                                                       const Journal& journal);

// Whether `rel` beneath the open folder `dir_fd` is a regular file (reached
// without a link) whose bytes have `digest`.
bool holds_digest(int dir_fd, std::string_view rel, const Sha256& digest);

// The folders that hold `paths` (their parents up to, not including, the
// install folder), deepest first, keeping the collected order among equals,
// each once.
std::vector<std::string> prune_order(const std::vector<std::string>& paths);
// Removes each of those folders that is empty, beneath the open install
// folder; every failure (not empty, gone, denied) is ignored. Hands back the
// folders removed, in the order removed.
std::vector<std::string> prune_emptied_folders(int root_fd, const std::vector<std::string>& paths);

// A rename from one open folder into another, replacing the target, and a
// delete beneath the open install folder; both retried while busy.
std::expected<void, std::error_code> rename_with_retry(int from_dir, std::string_view from, int to_dir,
                                                       std::string_view to);
std::expected<void, std::error_code> remove_with_retry(int root_fd, std::string_view rel);

// Tests only: called with a growing step number after each change that the
// commit makes on disk, so a test can end the process at any of them.
using CommitHook = void (*)(int step);
void set_commit_hook_for_testing(CommitHook hook);

}  // namespace kel::install
