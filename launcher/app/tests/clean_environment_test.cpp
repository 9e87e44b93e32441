/*
 * Checks which variables a started program inherits: clean_environment takes name and value pairs
 * and gives back a sorted map, compared whole with the expected one, so a variable too many fails
 * as much as a missing one. A second test feeds it the real environment of this process.
 */
#include "play/clean_environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kel::launcher {
namespace {

using Env = std::vector<EnvironmentPair>;
using Result = std::map<std::string, std::string>;

struct Case {
  const char* name;
  Env in;
  Result out;
};

TEST(CleanEnvironment, Table) {
  // A lone 0xFF byte is never valid UTF-8, so this value shows that values are passed on as bytes.
  const std::string invalid = "\xff";
  // List values are filtered entry by entry on a text prefix. With APPDIR "/opt/app",
  // ":/opt/application/share::/usr/share:" splits into five entries, loses the second and is
  // joined again as "::/usr/share:". A list left with no entry, as LD_LIBRARY_PATH here, is
  // dropped altogether.
  const Case cases[] = {
      {"without APPDIR only KEL_ names go",
       {{"KEL_GAME", "g"}, {"kel_game", "x"}, {"KEL", "short"}, {"KE", "y"}, {"PATH", "/usr/bin"}, {"KEL_", ""}},
       {{"KEL", "short"}, {"KE", "y"}, {"PATH", "/usr/bin"}, {"kel_game", "x"}}},
      {"empty APPDIR counts as absent",
       {{"APPDIR", ""}, {"APPIMAGE", "/a.AppImage"}, {"OWD", "/home"}, {"PATH", "/tmp/app/bin:/usr/bin"}},
       {{"APPDIR", ""}, {"APPIMAGE", "/a.AppImage"}, {"OWD", "/home"}, {"PATH", "/tmp/app/bin:/usr/bin"}}},
      {"AppImage runtime names and folders go",
       {{"APPDIR", "/tmp/.mount_x"},
        {"APPIMAGE", "/a.AppImage"},
        {"OWD", "/home"},
        {"ARGV0", "kel"},
        {"GTK_THEME", "Adwaita"},
        {"Gtk_Theme", "kept"},
        {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin:/tmp/.mount_x/bin"},
        {"LD_LIBRARY_PATH", "/tmp/.mount_x/lib:/tmp/.mount_x/usr/lib"},
        {"HOME", "/home/t"}},
       {{"Gtk_Theme", "kept"}, {"HOME", "/home/t"}, {"PATH", "/usr/bin"}}},
      {"a plain text prefix is dropped too; empty entries survive",
       {{"APPDIR", "/opt/app"}, {"XDG_DATA_DIRS", ":/opt/application/share::/usr/share:"}},
       {{"XDG_DATA_DIRS", "::/usr/share:"}}},
      {"names that differ in case are both kept in byte order",
       {{"path", "a"}, {"PATH", "b"}},
       {{"PATH", "b"}, {"path", "a"}}},
      {"kept values keep their bytes",
       {{"DATA", invalid}},
       {{"DATA", invalid}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_environment(c.in), c.out) << c.name;
  }
}

TEST(CleanEnvironment, CurrentEnvironmentIsThisProcesses) {
  ::setenv("KEL_CLEAN_TEST", "1", 1);
  ::setenv("CLEAN_TEST_VALUE", "a=b", 1);
  auto env = current_environment();
  Result as_map(env.begin(), env.end());
  // The "=" inside the value shows that an entry is split at its first "=" only.
  EXPECT_EQ(as_map["CLEAN_TEST_VALUE"], "a=b");
  EXPECT_EQ(as_map["KEL_CLEAN_TEST"], "1");
  EXPECT_EQ(clean_environment(env).count("KEL_CLEAN_TEST"), 0u);
}

}  // namespace
}  // namespace kel::launcher
