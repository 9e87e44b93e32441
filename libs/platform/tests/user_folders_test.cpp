/*
 * Checks how the configuration and data folders follow from the environment, and how private
 * folders are made and vetted on disk. The first fixture runs a table of cases: scoped guards set
 * the variables, the folders are resolved, and the paths are compared under a fresh temporary
 * root. The second works on real entries under its own root and looks at their type and permission
 * bits. Environment and umask belong to the whole process, so these tests must not run beside
 * threads that depend on either.
 */
#include "kel/platform/user_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using kel::platform::config_dir;
using kel::platform::data_dir;

namespace {

// Sets or clears one variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, since the pointer from getenv may no longer hold the old value after
    // setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, while "" sets it to an empty text; the cases below need
    // both.
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, at the wrong moment.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  // Empty when the variable was not set, so the destructor removes it instead of leaving it set to
  // "".
  std::optional<std::string> old_;
};

// mkdtemp writes the chosen name over the X's, so it needs a writable buffer that the path is then
// built from.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kel-folders-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// For the two XDG fields nullptr means unset, "" means set but empty, and text without "@" is
// passed on as it stands.
struct FolderCase {
  const char* name;
  const char* xdg_config;  // relative to the temp folder when it starts with "@"
  const char* xdg_data;
  const char* config_expected;  // relative to the temp folder
  const char* data_expected;
};

class UserFoldersTest : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override { root_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(root_); }
  // Turns "@cfg" into root_ / "cfg". `v` must not be null; for "" the first character is the
  // terminator, so it comes back empty.
  std::string resolve(const char* v) const { return v[0] == '@' ? (root_ / (v + 1)).string() : std::string(v); }
  fs::path root_;
};

TEST_P(UserFoldersTest, ResolvesFromTheEnvironmentWithoutCreatingAnything) {
  const auto& c = GetParam();
  std::string home = (root_ / "home").string();
  std::optional<std::string> xc, xd;
  if (c.xdg_config) xc = resolve(c.xdg_config);
  if (c.xdg_data) xd = resolve(c.xdg_data);
  // The guards put the old values back in reverse order when the test body ends, also when an
  // assertion returns early.
  EnvVar h("HOME", home.c_str());
  EnvVar a("XDG_CONFIG_HOME", xc ? xc->c_str() : nullptr);
  EnvVar b("XDG_DATA_HOME", xd ? xd->c_str() : nullptr);

  auto config = config_dir();
  auto data = data_dir();
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_EQ(*config, root_ / c.config_expected);
  EXPECT_EQ(*data, root_ / c.data_expected);
  EXPECT_FALSE(fs::exists(*config));
  EXPECT_FALSE(fs::exists(*data));
}

// An empty or relative XDG value gives the same result as an unset one: with XDG_CONFIG_HOME set
// to "cfg", the answer is still home/.config/kel. The lambda makes each case's name part of its
// test name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserFoldersTest,
    ::testing::Values(FolderCase{"xdg", "@cfg", "@share", "cfg/kel", "share/kel"},
                      FolderCase{"home", nullptr, nullptr, "home/.config/kel", "home/.local/share/kel"},
                      FolderCase{"empty_xdg", "", "", "home/.config/kel", "home/.local/share/kel"},
                      FolderCase{"relative_xdg_ignored", "cfg", "share", "home/.config/kel", "home/.local/share/kel"}),
    [](const auto& p) { return std::string(p.param.name); });

class PrivateTempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(root_); }
  // For user id 1000 this is root_ / "kel-1000".
  fs::path expected() const { return root_ / ("kel-" + std::to_string(::getuid())); }
  fs::path root_;
};

TEST_F(PrivateTempDirTest, MakesAFolderOnlyThisUserCanEnter) {
  ::umask(022);
  auto dir = kel::platform::private_temp_dir(root_);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, expected());
  struct stat st {};
  // lstat does not follow a link, so the mode is that of the entry itself.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  // Under umask 022 a folder made with default permissions would get 0755, so 0700 shows that the
  // function restricts the mode itself.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call accepts the folder it made.
  EXPECT_TRUE(kel::platform::private_temp_dir(root_).has_value());
}

TEST_F(PrivateTempDirTest, RefusesAFolderOthersCanReachOrALink) {
  fs::create_directory(expected());
  ::chmod(expected().c_str(), 0755);
  auto open_dir = kel::platform::private_temp_dir(root_);
  ASSERT_FALSE(open_dir.has_value());
  EXPECT_NE(open_dir.error().find("not private"), std::string::npos);

  fs::remove(expected());
  // The link's target is itself a private folder of this user, so its mode gives no ground for
  // refusal; being a link does.
  fs::create_directory(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root_ / "elsewhere", expected());
  EXPECT_FALSE(kel::platform::private_temp_dir(root_).has_value());

  // Removes the link, not the folder it points to, and frees the name for a plain file.
  fs::remove(expected());
  { std::FILE* f = std::fopen(expected().c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(kel::platform::private_temp_dir(root_).has_value());
}

TEST_F(PrivateTempDirTest, CreatePrivateDirsMakesEachMissingLevelPrivate) {
  ::umask(022);
  auto target = root_ / "a" / "b" / "c";
  ASSERT_TRUE(kel::platform::create_private_dirs(target).has_value());
  // The levels above the target are checked too, since a default mode on "a" or "b" would let
  // others in part of the way.
  for (auto p : {root_ / "a", root_ / "a" / "b", target}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  { std::FILE* f = std::fopen((root_ / "file").c_str(), "w"); std::fclose(f); }
  // No folder can be made beneath a regular file, and the failure must come back as an error
  // value.
  EXPECT_FALSE(kel::platform::create_private_dirs(root_ / "file" / "x").has_value());
}

}  // namespace
