/*
 * Finds the file that an update may overwrite. running_program_file takes the path behind
 * /proc/self/exe, then checks by device and inode that it still names the started file, and by
 * build id that this file is the launcher's own. update_target passes on its failure, and
 * otherwise picks between that path and the AppImage that holds it.
 */
#include "update/update_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "update/build_id.hpp"

namespace kel::launcher {
namespace {

constexpr const char* kSelf = "/proc/self/exe";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Whether `file` lies somewhere below `folder`, compared by whole names.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::error_code ec;
  // The kernel's path of the program has its symbolic links resolved, so the folder's must be too
  // before names are compared.
  std::filesystem::path base = std::filesystem::weakly_canonical(folder, ec);
  if (ec) base = folder.lexically_normal();
  // Iterating "/tmp/app/" yields an empty last element, which would match no name in the file's
  // path.
  if (!base.has_filename()) base = base.parent_path();  // a trailing "/"
  // With base "/tmp/app", "/tmp/app/bin/x" uses up the base and has "bin" left, so it is inside;
  // "/tmp/app2/x" differs at "app2".
  const auto [in_base, in_file] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  return in_base == base.end() && in_file != file.end();
}

}  // namespace

std::expected<std::filesystem::path, std::string> running_program_file() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink(kSelf, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  // The file that was started, even when no name leads to it any more.
  UniqueFd running(::open(kSelf, O_RDONLY | O_CLOEXEC));
  struct stat started {};
  if (!running || ::fstat(running.get(), &started) != 0)
    return std::unexpected(fmt::format("{}: {}", path.string(), io_error_text(errno_code())));
  struct stat named {};
  // Once the started file is unlinked, the link's text ends in " (deleted)" and stat normally
  // fails; the comparison catches a path that now leads to another file.
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != started.st_dev || named.st_ino != started.st_ino)
    return std::unexpected(std::string(kLauncherFileReplaced));
  auto file_id = file_build_id(running.get());
  if (!file_id) return std::unexpected(fmt::format("{}: {}", path.string(), io_error_text(file_id.error())));
  const std::optional<std::string> own_id = own_build_id();
  // A program without a build id cannot prove the match and is refused as well.
  if (!own_id || *file_id != own_id)
    return std::unexpected(
        fmt::format("the running executable ({}) is not the launcher's own program; start the launcher itself",
                    path.string()));
  return path;
}

AppImageVariables appimage_variables() { return {variable("APPIMAGE"), variable("APPDIR")}; }

std::expected<std::filesystem::path, std::string> update_target(const AppImageVariables& variables) {
  auto program = running_program_file();
  if (!program) return program;
  const bool from_image = variables.appimage && !variables.appimage->empty() && variables.appdir &&
                          !variables.appdir->empty() && lies_inside(*program, *variables.appdir);
  if (from_image) return std::filesystem::path(*variables.appimage);
  return program;
}

std::expected<std::filesystem::path, std::string> update_target() { return update_target(appimage_variables()); }

}  // namespace kel::launcher
