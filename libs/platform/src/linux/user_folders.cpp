/*
 * Chooses the user's folders and makes private ones. A path from an XDG variable or the home
 * folder is only named, not created; the fallback in the temporary folder is created and checked
 * on the way. create_private_dirs makes a path's missing folders, open to this user alone.
 */
#include "kel/platform/user_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kel/platform/errno_code.hpp"

namespace kel::platform {
namespace fs = std::filesystem;

namespace {

// An environment value that names an absolute folder; relative values are
// ignored, as the base-directory rules say.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it knows no limit; 16384 bytes serve then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

std::expected<fs::path, std::string> private_temp_dir(const fs::path& base) {
  fs::path dir = base / fmt::format("kel-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create the private folder {}: {}", dir.string(),
                                       std::generic_category().message(errno)));
  struct stat st {};
  // mkdir accepts a name that already exists, so what holds it is checked here. lstat shows a
  // symlink as itself, and S_ISDIR then refuses it; stat would describe its target.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(
        fmt::format("cannot inspect the folder {}: {}", dir.string(), std::generic_category().message(errno)));
  // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("the folder {} is not private to this user", dir.string()));
  return dir;
}

namespace {

std::expected<fs::path, std::string> user_folder(const char* xdg_name, const char* home_relative) {
  if (auto xdg = absolute_env(xdg_name)) return *xdg / "kel";
  if (auto home = home_dir()) return *home / home_relative / "kel";
  return private_temp_dir(absolute_env("TMPDIR").value_or("/tmp"));
}

}  // namespace

std::expected<fs::path, std::string> config_dir() { return user_folder("XDG_CONFIG_HOME", ".config"); }

std::expected<fs::path, std::string> data_dir() { return user_folder("XDG_DATA_HOME", ".local/share"); }

std::expected<void, std::error_code> create_private_dirs(const fs::path& dir) {
  // Gathered from the deepest folder upwards, then made in reverse: for a/b/c with only a present,
  // the list is c, b and mkdir runs for b, then c.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_code(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno_code());
    missing.push_back(p);
    // The root folder is its own parent, so without this the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST means that someone made the folder since the walk looked.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno_code());
  }
  return {};
}

}  // namespace kel::platform
