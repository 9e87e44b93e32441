#pragma once
// The record of an uninstall under way, ".kel/uninstall.json": the files it
// removes, which are those the install placed. It is on the disk before the
// first of them goes and is removed only once every removal is on the disk,
// so that after a crash the folder is either the whole installed game or an
// uninstall that the next one completes.

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kel/json/json.hpp"

namespace kel::install {

struct UninstallRecord {
  std::vector<std::string> files;  // "/"-separated paths, in the order removed
  friend bool operator==(const UninstallRecord&, const UninstallRecord&) = default;
};

// None when the folder holds no record. A record that does not parse (no
// launcher wrote it so) still says that an uninstall began; it lists nothing,
// and the state and journal, while still there, say what to remove.
std::expected<std::optional<UninstallRecord>, std::error_code> read_uninstall_record(int root_fd);

// Durably: a temporary beside it, flushed, renamed, and the folder flushed.
std::expected<void, std::error_code> write_uninstall_record(int root_fd, const UninstallRecord& record);

// What stands at the path of one of the engine's records that is no record:
// nothing, a link, a file of another kind, one larger than any record.
bool no_record_there(const std::error_code& ec);

}  // namespace kel::install

template <>
struct kel::json::Record<kel::install::UninstallRecord> {
  static constexpr std::string_view name = "UninstallRecord";
  static constexpr auto fields = std::tuple{
      required("files", &kel::install::UninstallRecord::files),
  };
};
