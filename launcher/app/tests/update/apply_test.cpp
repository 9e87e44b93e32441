// The update's download, check and swap on a copy of a small program in a
// temporary folder, against local build servers: only the exact signed build
// ever replaces the target, and every refusal leaves it as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "feed_fixture.hpp"
#include "update/apply.hpp"
#include "update/relaunch.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel/testing/connect_proxy.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/proxy_environment.hpp"
#include "kel/testing/unprivileged.hpp"

namespace kel::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::as_unprivileged_user;
using test_support::read_file;
using test_support::write_file;
using ::testing::HasSubstr;

constexpr std::string_view kBuildPath = "/builds/vorn-game-launcher";

LauncherRelease release_of(const std::string& url, std::string_view signed_bytes) {
  LauncherRelease release;
  release.version = "0.2.0";
  release.published_at = 1;
  release.platforms[Platform::linux_x64] = LauncherBuild{url, Sha256::of(signed_bytes), signed_bytes.size()};
  return release;
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_dir_);
    old_bytes_ = read_file(KEL_UPDATE_PROBE);
    ASSERT_FALSE(old_bytes_.empty());
    new_bytes_ = old_bytes_ + "\n-- vorn-game-launcher 0.2.0 --\n";
    write_file(target_, old_bytes_);
    fs::permissions(target_, fs::perms(0750));
    server_.serve(std::string(kBuildPath), new_bytes_);
  }

  ApplyOptions options() const { return ApplyOptions{target_, UpdateHttpOptions{server_.ca_file()}}; }
  LauncherRelease release(std::string_view signed_bytes) const {
    return release_of(server_.url(kBuildPath), signed_bytes);
  }
  fs::path download() const { return app_dir_ / "vorn-game-launcher.kel-update"; }

  void expect_untouched() const {
    EXPECT_EQ(read_file(target_), old_bytes_);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
  }

  test_support::TempDir dir_;
  fs::path app_dir_ = dir_.path() / "app";
  fs::path target_ = app_dir_ / "vorn-game-launcher";
  std::string old_bytes_;
  std::string new_bytes_;
  test::FeedServer server_;
};

TEST_F(ApplyTest, SignedBuildReplacesTheTargetInOneStep) {
  // The old program as a process running it would see it.
  const int running = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);

  auto applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, target_);
  EXPECT_EQ(read_file(target_), new_bytes_);
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
  EXPECT_FALSE(fs::exists(download()));
  EXPECT_EQ(server_.requests_for(kBuildPath), 1u);

  // The old file was swapped out, not written over: it is whole.
  std::string seen(old_bytes_.size() + 1, '\0');
  const ssize_t n = ::pread(running, seen.data(), seen.size(), 0);
  ::close(running);
  ASSERT_EQ(n, static_cast<ssize_t>(old_bytes_.size()));
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(seen == old_bytes_);
}

TEST_F(ApplyTest, BuildThatIsNotTheSignedOneIsRefusedAndItsFileDeleted) {
  std::string changed = new_bytes_;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
  const struct Row {
    const char* name;
    std::string served;
  } rows[] = {
      {"one byte changed", changed},
      {"one byte short", new_bytes_.substr(0, new_bytes_.size() - 1)},
      {"one byte longer", new_bytes_ + "x"},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.serve("/builds/tampered", row.served);
    auto applied = apply_launcher_update(release_of(server_.url("/builds/tampered"), new_bytes_), options());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), kUpdateMismatch);
    EXPECT_FALSE(fs::exists(download()));
    expect_untouched();
  }
}

TEST_F(ApplyTest, OverlongBodyStopsAtTheSignedSize) {
  // A body far longer than the build: the copy must stop once it passes the
  // signed size instead of filling the disk. The server gives up after 64 MiB
  // and cuts the connection, so a copy that read on would fail differently.
  constexpr std::size_t kServerGivesUp = 64u << 20;
  std::atomic<std::size_t> sent{0};
  test::HttpFixture endless([&](const test::FixtureRequest&, test::FixtureConnection& connection) {
    if (!connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'k') + "\r\n";
    while (sent < kServerGivesUp && connection.send(chunk)) sent += chunk.size();
    connection.close();
  });
  auto applied = apply_launcher_update(release_of(endless.base_url() + "/endless", new_bytes_), options());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), kUpdateMismatch);
  EXPECT_LT(sent.load(), kServerGivesUp / 2);
  EXPECT_FALSE(fs::exists(download()));
  expect_untouched();
}

TEST_F(ApplyTest, WhatLiesUnderTheDownloadNameIsReplacedNeverWrittenThrough) {
  // A link planted under the download's name, and an old download that a
  // process still has open: neither may receive the build's bytes.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  write_file(elsewhere, "not the launcher's");
  fs::create_symlink(elsewhere, download());
  auto applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // Compared as a whole: a mismatch would otherwise print a program's bytes.
  EXPECT_TRUE(read_file(elsewhere) == "not the launcher's");
  EXPECT_TRUE(read_file(target_) == new_bytes_);

  write_file(target_, old_bytes_);
  write_file(download(), "left by an earlier apply");
  const int holder = ::open(download().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  std::string held(64, '\0');
  const ssize_t n = ::pread(holder, held.data(), held.size(), 0);
  ::close(holder);
  held.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  EXPECT_TRUE(held == "left by an earlier apply");
  EXPECT_TRUE(read_file(target_) == new_bytes_);
}

TEST_F(ApplyTest, BrokenTransferLeavesItsFileAndTheNextApplyDownloadsAgain) {
  std::atomic<int> served{0};
  const std::string body = new_bytes_;
  test::HttpFixture flaky([&](const test::FixtureRequest&, test::FixtureConnection& connection) {
    if (served++ == 0) {
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body.substr(0, body.size() / 2));
      connection.close();
      return;
    }
    connection.respond(200, body);
  });
  // A stale file from an older attempt is written over from its first byte.
  write_file(download(), std::string(body.size() * 2, 'z'));
  const LauncherRelease flaky_release = release_of(flaky.base_url() + "/build", body);

  auto first = apply_launcher_update(flaky_release, options());
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error(), kUpdateMismatch);
  EXPECT_FALSE(first.error().empty());
  ASSERT_TRUE(fs::exists(download()));
  EXPECT_EQ(read_file(download()), body.substr(0, body.size() / 2));
  expect_untouched();

  auto second = apply_launcher_update(flaky_release, options());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(read_file(target_), body);
  EXPECT_FALSE(fs::exists(download()));
}

TEST_F(ApplyTest, RefusalsBeforeTheDownloadWriteNothing) {
  server_.answer("/builds/gone", test::TlsAnswer{404, {}, new_bytes_});
  auto missing = apply_launcher_update(release_of(server_.url("/builds/gone"), new_bytes_), options());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "http status: 404");
  EXPECT_FALSE(fs::exists(download()));
  expect_untouched();

  LauncherRelease other = release(new_bytes_);
  other.platforms = {{Platform::windows_x64, other.platforms.at(Platform::linux_x64)}};
  auto elsewhere = apply_launcher_update(other, options());
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), kNoBuildForPlatform);
  EXPECT_EQ(server_.requests_for(kBuildPath), 0u);
  expect_untouched();
}

// With an HTTPS proxy in the environment the build server's own status
// decides, and the download file is not touched before it is known.
TEST_F(ApplyTest, ErrorStatusesThroughAProxyWriteNothing) {
  test::ProxyEnvironment env;
  test::ConnectProxy tunnel;
  ::setenv("HTTPS_PROXY", tunnel.url().c_str(), 1);
  write_file(download(), "from an older attempt");
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    const std::string path = "/builds/" + std::to_string(status);
    server_.answer(path, test::TlsAnswer{status, {}, new_bytes_});
    auto applied = apply_launcher_update(release_of(server_.url(path), new_bytes_), options());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "http status: " + std::to_string(status));
    EXPECT_EQ(read_file(download()), "from an older attempt");
    expect_untouched();
  }
  auto applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(read_file(target_), new_bytes_);
  EXPECT_GE(tunnel.tunnels(), 3);
}

// The lines of the probe's report once it is there, or none after 20 s.
std::vector<std::string> wait_for_report(const fs::path& report) {
  for (int i = 0; i < 400 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> lines;
  std::istringstream in(read_file(report));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ApplyTest, AppliedBuildStartsAgainWithTheCleanedEnvironment) {
  auto applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();

  const fs::path report = dir_.path() / "report.txt";
  ::setenv("UPDATE_PROBE_REPORT", report.c_str(), 1);
  ::setenv("KEL_SESSION", "the launcher's own", 1);
  ::setenv("kel_lower_case", "not ours", 1);
  relaunch(*applied);
  ::unsetenv("KEL_SESSION");
  ::unsetenv("kel_lower_case");
  ::unsetenv("UPDATE_PROBE_REPORT");

  const std::vector<std::string> lines = wait_for_report(report);
  ASSERT_FALSE(lines.empty()) << "the new build did not start";
  // The new build, by its path, with no arguments.
  EXPECT_EQ(lines[0], "argc=1");
  EXPECT_EQ(lines[1], "argv0=" + target_.string());
  EXPECT_EQ(lines[2], "size=" + std::to_string(new_bytes_.size()));
  std::vector<std::string> names;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("env=", 0), 0u) << lines[i];
    names.push_back(lines[i].substr(4, lines[i].find('=', 4) - 4));
  }
  for (const auto& name : names) EXPECT_NE(name.rfind("KEL_", 0), 0u) << name;
  EXPECT_NE(std::find(names.begin(), names.end(), "kel_lower_case"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "UPDATE_PROBE_REPORT"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ApplyTest, FolderThatCannotBeWrittenFailsBeforeAnyByteIsWritten) {
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(app_dir_, fs::perms(0555));
  const std::string text = as_unprivileged_user([&] {
    auto applied = apply_launcher_update(release(new_bytes_), options());
    return applied ? std::string("applied") : applied.error();
  });
  fs::permissions(app_dir_, fs::perms(0755));
  EXPECT_EQ(text, "cannot write next to the launcher (" + target_.string() + "): Permission denied (os error 13)");
  // The request went out; nothing was written and the launcher is unchanged.
  EXPECT_EQ(server_.requests_for(kBuildPath), 1u);
  EXPECT_FALSE(fs::exists(download()));
  expect_untouched();
}

TEST(UpdatePaths, DownloadGoesBesideTheTarget) {
  const struct Row {
    const char* target;
    const char* download;
  } rows[] = {
      {"/opt/kel/Launcher.exe", "/opt/kel/Launcher.kel-update"},
      {"/opt/kel/vorn-game-launcher", "/opt/kel/vorn-game-launcher.kel-update"},
      {"/home/a/Kel.AppImage", "/home/a/Kel.kel-update"},
      {"/home/a/kel.0.1.0", "/home/a/kel.0.1.kel-update"},
      {"/home/a.b/kel", "/home/a.b/kel.kel-update"},
  };
  for (const auto& row : rows) EXPECT_EQ(update_download_path(row.target), fs::path(row.download)) << row.target;
}

TEST(UpdatePaths, TargetIsTheAppImageWhenOneIsNamed) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(update_target(std::string_view("/home/a/Kel.AppImage")).value(), fs::path("/home/a/Kel.AppImage"));
  // An empty value names no file: the running executable is the target.
  EXPECT_EQ(update_target(std::string_view("")).value(), self);
  EXPECT_EQ(update_target(std::nullopt).value(), self);

  ::setenv("APPIMAGE", "", 1);
  EXPECT_EQ(update_target().value(), self);
  ::setenv("APPIMAGE", "/home/a/Kel.AppImage", 1);
  EXPECT_EQ(update_target().value(), fs::path("/home/a/Kel.AppImage"));
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(update_target().value(), self);
}

}  // namespace
}  // namespace kel::launcher
