// The update as a launcher applies it to itself, in real processes: a copy of
// a stand-in launcher in a temporary folder finds its own target and applies
// a build to it. APPIMAGE always names a scratch file, so that no real
// program is ever the target, whatever the code under test decides.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "feed_fixture.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/temp_dir.hpp"
#include "support/processes.hpp"
#include "update/apply.hpp"
#include "update/download_file.hpp"

namespace kel::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr std::string_view kBuildPath = "/builds/vorn-game-launcher";

class ApplyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_dir_);
    fs::create_directories(image_dir_);
    old_bytes_ = read_file(KEL_UPDATE_APPLY_PROBE);
    ASSERT_FALSE(old_bytes_.empty());
    new_bytes_ = old_bytes_ + "\n-- vorn-game-launcher 0.2.0 --\n";
    reset();
    server_.serve(std::string(kBuildPath), new_bytes_);
  }

  void reset() {
    fs::remove(launcher_);
    write_file(launcher_, old_bytes_);
    fs::permissions(launcher_, fs::perms(0755));
    write_file(image_, "a scratch image");
  }

  // The stand-in's arguments for the build at `url`.
  std::vector<std::string> arguments(const std::string& url) const {
    return {url, Sha256::of(new_bytes_).hex(), std::to_string(new_bytes_.size()), server_.ca_file()};
  }
  std::vector<std::string> run_line(const std::vector<std::string>& prefix, const std::string& url) const {
    std::vector<std::string> argv = prefix;
    for (auto& arg : arguments(url)) argv.push_back(std::move(arg));
    return argv;
  }
  // The environment with the AppImage variables as given (none: unset).
  static std::vector<std::string> with_image(const std::map<std::string, std::string>& set) {
    std::vector<std::string> unset = {"APPIMAGE", "APPDIR"};
    return test::environment_with(set, unset);
  }

  std::set<std::string> files_in(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  }

  test_support::TempDir dir_;
  fs::path app_dir_ = dir_.path() / "app";
  fs::path launcher_ = app_dir_ / "vorn-game-launcher";
  fs::path image_dir_ = dir_.path() / "images";
  fs::path image_ = image_dir_ / "Kel.AppImage";
  std::string old_bytes_;
  std::string new_bytes_;
  test::FeedServer server_;
};

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// The AppImage variables name the target only when the program runs from the
// image they name; inherited from another program's runtime, they are not ours.
TEST_F(ApplyProcessTest, AppImageVariablesCountOnlyForTheImageWeRunFrom) {
  const struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    bool image_is_target;
  } rows[] = {
      {"another program's image", {{"APPIMAGE", image_.string()}, {"APPDIR", (dir_.path() / "mnt").string()}}, false},
      {"an image without its folder", {{"APPIMAGE", image_.string()}}, false},
      {"the image we run from", {{"APPIMAGE", image_.string()}, {"APPDIR", app_dir_.string()}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    const test::Finished done = test::run_program(run_line({launcher_.string()}, server_.url(kBuildPath)),
                                                  with_image(row.env));
    const fs::path target = row.image_is_target ? image_ : launcher_;
    EXPECT_EQ(last_line(done.stdout_text), "applied: " + target.string()) << done.stderr_text;
    EXPECT_TRUE(read_file(target) == new_bytes_);
    if (row.image_is_target) {
      EXPECT_TRUE(read_file(launcher_) == old_bytes_);
    } else {
      EXPECT_TRUE(read_file(image_) == "a scratch image");
    }
    EXPECT_EQ(files_in(app_dir_), std::set<std::string>{launcher_.filename().string()});
    EXPECT_EQ(files_in(image_dir_), std::set<std::string>{image_.filename().string()});
  }
}

TEST_F(ApplyProcessTest, FileReplacedWhileTheLauncherRunsIsRefusedBeforeAnything) {
  std::vector<std::string> argv = run_line({launcher_.string()}, server_.url(kBuildPath));
  argv.push_back("--wait");
  test::Spawned child =
      test::spawn(argv, with_image({{"APPIMAGE", image_.string()}, {"APPDIR", app_dir_.string()}}));
  ASSERT_TRUE(child.process.has_value());
  std::string ready;
  char c = 0;
  while (ready != "ready" && ::read(child.stdout_fd, &c, 1) == 1 && c != '\n') ready += c;
  // Another launcher started from the same file updates it meanwhile.
  const fs::path replacement = app_dir_ / "replacement";
  write_file(replacement, old_bytes_ + "\n-- another launcher's update --\n");
  fs::permissions(replacement, fs::perms(0755));
  fs::rename(replacement, launcher_);
  child.process->signal(SIGUSR1);
  const test::Finished done = test::wait_for(child);

  EXPECT_EQ(ready, "ready") << done.stderr_text;
  EXPECT_EQ(last_line(done.stdout_text), "refused: " + std::string(kLauncherFileReplaced)) << done.stderr_text;
  EXPECT_EQ(server_.requests_for(kBuildPath), 0u);
  EXPECT_EQ(files_in(app_dir_), std::set<std::string>{launcher_.filename().string()});
  EXPECT_TRUE(read_file(image_) == "a scratch image");
}

TEST_F(ApplyProcessTest, LauncherStartedThroughTheDynamicLoaderIsRefused) {
  std::error_code ec;
  const fs::path loader = fs::canonical("/lib64/ld-linux-x86-64.so.2", ec);
  if (ec) GTEST_SKIP() << "no x86-64 dynamic loader here";
  // The image folder holds the loader: were the loader taken for the
  // launcher, the scratch image would be the target, never the loader.
  const test::Finished done =
      test::run_program(run_line({"/lib64/ld-linux-x86-64.so.2", launcher_.string()}, server_.url(kBuildPath)),
                        with_image({{"APPIMAGE", image_.string()}, {"APPDIR", loader.parent_path().string()}}));
  EXPECT_EQ(last_line(done.stdout_text), "refused: the running executable (" + loader.string() +
                                             ") is not the launcher's own program; start the launcher itself")
      << done.stderr_text;
  EXPECT_EQ(server_.requests_for(kBuildPath), 0u);
  EXPECT_TRUE(read_file(image_) == "a scratch image");
  EXPECT_TRUE(read_file(launcher_) == old_bytes_);
}

TEST_F(ApplyProcessTest, WhatAKilledApplyLeftIsRemovedByTheNextOne) {
  // The build's server sends half of it and then nothing more.
  const std::string body = new_bytes_;
  test::HttpFixture halting([body](const test::FixtureRequest&, test::FixtureConnection& connection) {
    if (connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body.substr(0, body.size() / 2)))
      connection.stall();
  });
  test::Spawned child = test::spawn(run_line({launcher_.string()}, halting.base_url() + "/build"),
                                    with_image({{"APPIMAGE", image_.string()}}));
  ASSERT_TRUE(child.process.has_value());
  auto leftovers = [&] {
    std::set<std::string> names = files_in(app_dir_);
    names.erase(launcher_.filename().string());
    return names;
  };
  // Killed once half of the build is in its file.
  auto half_written = [&] {
    const std::set<std::string> names = leftovers();
    std::error_code ec;
    return names.size() == 1 && fs::file_size(app_dir_ / *names.begin(), ec) >= body.size() / 2 && !ec;
  };
  for (int i = 0; i < 800 && !half_written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  child.process->signal(SIGKILL);
  (void)test::wait_for(child);
  const std::set<std::string> left = leftovers();
  ASSERT_EQ(left.size(), 1u) << "the killed apply left no download";
  EXPECT_TRUE(is_download_name(*left.begin(), launcher_.filename().string())) << *left.begin();

  LauncherRelease release;
  release.version = "0.2.0";
  release.platforms[kThisPlatform] = LauncherBuild{server_.url(kBuildPath), Sha256::of(new_bytes_), new_bytes_.size()};
  auto applied = apply_launcher_update(release, ApplyOptions{launcher_, UpdateHttpOptions{server_.ca_file()}});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(read_file(launcher_) == new_bytes_);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kel::launcher
