/*
 * Prepares an environment for child processes from the launcher's own. current_environment reads
 * the process's variables into pairs, and clean_environment filters such pairs into a map without
 * changing the process itself. Names that begin with KEL_ are dropped in every case; the AppImage
 * names and path entries are touched only when APPDIR is set and not empty.
 */
#include "play/clean_environment.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "kel/base/utf8.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace kel::launcher {

namespace {

// Set by the AppImage runtime for the launcher itself; a child must not see them.
constexpr std::array<std::string_view, 21> kAppImageRuntimeNames = {
    "OWD",
    "ARGV0",
    "APPDIR",
    "APPIMAGE",
    "APPIMAGE_EXTRACT_AND_RUN",
    "GIO_MODULE_DIR",
    "GIO_EXTRA_MODULES",
    "GTK_EXE_PREFIX",
    "GTK_PATH",
    "GTK_DATA_PREFIX",
    "GTK_IM_MODULE_FILE",
    "GTK_THEME",
    "GDK_PIXBUF_MODULEDIR",
    "GDK_PIXBUF_MODULE_FILE",
    "GSETTINGS_SCHEMA_DIR",
    "GI_TYPELIB_PATH",
    "PERLLIB",
    "PYTHONHOME",
    "QT_PLUGIN_PATH",
    "WEBKIT_DISABLE_DMABUF_RENDERER",
    "WEBKIT_DISABLE_COMPOSITING_MODE",
};

// Search-path lists into which the AppImage runtime put its own folders.
constexpr std::array<std::string_view, 6> kSearchPathLists = {
    "PATH", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "LD_LIBRARY_PATH", "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH",
};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The list without the entries under the AppImage folder (a plain text
// prefix), or nothing when no entry is left. Empty entries stay.
std::optional<std::string> without_appimage_entries(std::string_view list, std::string_view appdir) {
  std::string kept;
  // Kept apart from kept.empty(), because a surviving entry may itself be empty and still needs
  // its separator. With the folder "/tmp/a", "/tmp/a/bin:/usr/bin::/bin" becomes "/usr/bin::/bin".
  bool any = false;
  std::size_t start = 0;
  while (true) {
    auto end = list.find(':', start);
    auto entry = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty prefix would match each entry and drop the whole list, so the caller comes here
    // only with a folder that is not empty.
    if (!entry.starts_with(appdir)) {
      if (any) kept.push_back(':');
      kept.append(entry);
      any = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!any) return std::nullopt;
  return kept;
}

}  // namespace

std::map<std::string, std::string> clean_environment(std::span<const EnvironmentPair> current) {
  std::map<std::string, std::string> env(current.begin(), current.end());

  // Copied before the loop, which erases APPDIR itself and reaches it before PATH, as the map is
  // sorted by name.
  std::string appdir;
  if (auto it = env.find("APPDIR"); it != env.end()) appdir = utf8_lossy(it->second);
  const bool in_appimage = !appdir.empty();

  for (auto it = env.begin(); it != env.end();) {
    const std::string name = utf8_lossy(it->first);
    if (in_appimage && is_one_of(kAppImageRuntimeNames, name)) {
      // erase returns the next element, so the loop header has no increment and only the branches
      // that keep an entry advance.
      it = env.erase(it);
    } else if (name.starts_with("KEL_")) {
      it = env.erase(it);
    } else if (in_appimage && is_one_of(kSearchPathLists, name)) {
      auto cleaned = without_appimage_entries(utf8_lossy(it->second), appdir);
      // A list with no entries left is removed rather than set to an empty value.
      if (!cleaned) {
        it = env.erase(it);
      } else {
        it->second = std::move(*cleaned);
        ++it;
      }
    } else {
      ++it;
    }
  }
  return env;
}

std::vector<EnvironmentPair> current_environment() {
  std::vector<EnvironmentPair> pairs;
  // environ itself can be null, for example after clearenv in glibc, and then the result is empty.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(std::string(text), std::string());
    } else {
      // Split at the first "=" only, so "A=b=c" gives the name "A" and the value "b=c".
      pairs.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace kel::launcher
