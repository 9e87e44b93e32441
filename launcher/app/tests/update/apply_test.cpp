// The update's download, check and swap on a copy of a small program in a
// temporary folder, against local build servers: only the exact signed build
// ever replaces the target, and every refusal leaves it as it was.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "feed_fixture.hpp"
#include "update/apply.hpp"
#include "update/download_file.hpp"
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

// Each ApplyTest case describes a build by the digest and size of one byte string, serves that
// string or another from a local server, runs apply_launcher_update, and then compares the
// target's bytes, its mode and the listing of its folder. The fixture sets up the old program, the
// new one and an HTTPS server; cases that need a broken, endless or halted transfer start a plain
// HttpFixture of their own. The UpdatePaths cases work without the fixture, on download names, the
// lifetime of DownloadFile and the choice of the target. Environment variables, the file-size
// limit and the signal handling belong to the whole process, so the cases that change them put
// them back before their assertions can end the test.
constexpr std::string_view kBuildPath = "/builds/vorn-game-launcher";

// Digest and size come from `signed_bytes`, not from what the server holds at `url`. A mismatch is
// therefore made by serving other bytes under the same release. Only Linux x64 gets a build.
LauncherRelease release_of(const std::string& url, std::string_view signed_bytes) {
  LauncherRelease release;
  release.version = "0.2.0";
  release.published_at = 1;
  release.platforms[Platform::linux_x64] = LauncherBuild{url, Sha256::of(signed_bytes), signed_bytes.size()};
  return release;
}

class ApplyTest : public ::testing::Test {
 protected:
  // Both programs are the same real executable; the new one merely has a line of text appended.
  // The loader does not need bytes past the end of the program, so the new file still runs, while
  // its size and digest differ from the old one's.
  void SetUp() override {
    fs::create_directories(app_dir_);
    old_bytes_ = read_file(KEL_UPDATE_PROBE);
    // A fatal failure in SetUp skips the test body, so a probe that could not be read does not
    // lead to comparisons of empty strings.
    ASSERT_FALSE(old_bytes_.empty());
    new_bytes_ = old_bytes_ + "\n-- vorn-game-launcher 0.2.0 --\n";
    write_file(target_, old_bytes_);
    // A mode that a newly created file would hardly get by itself, so finding it again after an
    // apply shows that it was carried over. The execute bit is needed to start the build.
    fs::permissions(target_, fs::perms(0750));
    server_.serve(std::string(kBuildPath), new_bytes_);
  }

  // The CA file is what makes the client accept the local server's certificate.
  ApplyOptions options() const { return ApplyOptions{target_, UpdateHttpOptions{server_.ca_file()}}; }
  LauncherRelease release(std::string_view signed_bytes) const {
    return release_of(server_.url(kBuildPath), signed_bytes);
  }
  // What lies beside the target in its folder: nothing once an apply ended.
  std::set<std::string> beside_target() const {
    // The directory iterator also returns names that begin with a dot, as the downloads' do, and
    // links by their own name, so a forgotten temporary file shows up here.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_dir_))
      if (entry.path() != target_) names.insert(entry.path().filename().string());
    return names;
  }
  // The name that every apply once downloaded into, which a launcher file
  // may have itself; nothing takes it for a download any more.
  fs::path fixed_download_name() const { return app_dir_ / "vorn-game-launcher.kel-update"; }
  // `random` has to be six letters or digits, or the name does not count as a download; "Killed"
  // and "Living" are chosen to fit.
  fs::path stale_download(std::string_view random) const {
    return app_dir_ / (".vorn-game-launcher." + std::string(random) + ".kel-update");
  }

  // Both checks are non-fatal, so a changed mode is still reported when the bytes differ too.
  void expect_untouched() const {
    EXPECT_EQ(read_file(target_), old_bytes_);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
  }

  // Has to stay above the two paths: members are initialised in the order of their declaration,
  // and app_dir_ is built from dir_, then target_ from app_dir_.
  test_support::TempDir dir_;
  fs::path app_dir_ = dir_.path() / "app";
  fs::path target_ = app_dir_ / "vorn-game-launcher";
  std::string old_bytes_;
  std::string new_bytes_;
  // GoogleTest builds a new fixture object for each test, so the request counts start at zero in
  // every case.
  test::FeedServer server_;
};

TEST_F(ApplyTest, SignedBuildReplacesTheTargetInOneStep) {
  // The old program as a process running it would see it.
  const int running = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  // A descriptor follows the file, not its name. After a rename over the target it still reads the
  // old file, whereas writing into the target in place would show through it.
  ASSERT_GE(running, 0);

  auto applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(*applied, target_);
  EXPECT_EQ(read_file(target_), new_bytes_);
  // Downloads are created with mode 0600, so 0750 here means that the replacement took over the
  // old target's mode.
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
  EXPECT_TRUE(beside_target().empty());
  EXPECT_EQ(server_.requests_for(kBuildPath), 1u);

  // The old file was swapped out, not written over: it is whole.
  std::string seen(old_bytes_.size() + 1, '\0');
  // The buffer is one byte longer than the old file. A file that had grown would return that extra
  // byte and fail the count below, as a shortened one would.
  const ssize_t n = ::pread(running, seen.data(), seen.size(), 0);
  ::close(running);
  ASSERT_EQ(n, static_cast<ssize_t>(old_bytes_.size()));
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(seen == old_bytes_);
}

TEST_F(ApplyTest, BuildThatIsNotTheSignedOneIsRefusedAndItsFileDeleted) {
  std::string changed = new_bytes_;
  // Flipping one bit in the middle changes the byte for certain and keeps the length, for instance
  // 0x61 becomes 0x41. Only the digest can tell this body from the signed one.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
  // The first row has the right size and the wrong digest; the other three have a wrong length,
  // among them N-1 and N+1 for a build of N bytes. All four must end in the same error.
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
    // Fatal, because error() may only be read when there is no value. It also ends the test at the
    // first accepted row, whose swap would spoil the target for the rows after it.
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), kUpdateMismatch);
    EXPECT_TRUE(beside_target().empty());
    expect_untouched();
  }
}

TEST_F(ApplyTest, OverlongBodyStopsAtTheSignedSize) {
  // A body far longer than the build: the copy must stop once it passes the
  // signed size instead of filling the disk. The server gives up after 64 MiB
  // and cuts the connection, so a copy that read on would fail differently.
  constexpr std::size_t kServerGivesUp = 64u << 20;
  // Atomic because the server's handler adds to it while the test's own thread is inside the apply
  // and reads it afterwards.
  std::atomic<std::size_t> sent{0};
  // Chunked encoding announces no total length, so the client cannot refuse the body from its
  // headers and has to count the bytes as they arrive.
  test::HttpFixture endless([&](const test::FixtureRequest&, test::FixtureConnection& connection) {
    if (!connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // 10000 is hexadecimal, that is 65536 bytes of data. With the size line and the closing line
    // break one chunk takes 65545 bytes, so the server would need 1024 sends to reach its 64 MiB.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'k') + "\r\n";
    while (sent < kServerGivesUp && connection.send(chunk)) sent += chunk.size();
    connection.close();
  });
  auto applied = apply_launcher_update(release_of(endless.base_url() + "/endless", new_bytes_), options());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), kUpdateMismatch);
  // `sent` also counts bytes that only reached the socket buffers, so it runs ahead of what the
  // client read. Half of the limit, 32 MiB, leaves room for that and still shows an early stop.
  EXPECT_LT(sent.load(), kServerGivesUp / 2);
  EXPECT_TRUE(beside_target().empty());
  expect_untouched();
}

TEST_F(ApplyTest, WhatLiesUnderADownloadNameIsRemovedNeverWrittenThrough) {
  // A link planted under a download's name, and an old download that a
  // process still has open: neither may receive the build's bytes.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  write_file(elsewhere, "not the launcher's");
  // Opening either of these two names for writing would follow the link and change `elsewhere`,
  // which is why its text is compared after the apply.
  fs::create_symlink(elsewhere, stale_download("Linked"));
  fs::create_symlink(elsewhere, fixed_download_name());
  auto applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // Compared as a whole: a mismatch would otherwise print a program's bytes.
  EXPECT_TRUE(read_file(elsewhere) == "not the launcher's");
  EXPECT_TRUE(read_file(target_) == new_bytes_);

  // Puts the old program back; otherwise the target would already hold the new bytes and the last
  // comparison would prove nothing about the second apply.
  write_file(target_, old_bytes_);
  write_file(stale_download("Opened"), "left by an earlier apply");
  // Open but not locked. An open descriptor alone does not keep a leftover alive; the clean-up
  // test further down shows that a lock does.
  const int holder = ::open(stale_download("Opened").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  std::string held(64, '\0');
  // A file whose name is removed stays readable through a descriptor that was open before, so this
  // shows what the old file holds now.
  const ssize_t n = ::pread(holder, held.data(), held.size(), 0);
  ::close(holder);
  // pread gives -1 on failure, which as a size would be enormous. Clamped to 0 it leaves an empty
  // string, and the comparison fails in the ordinary way. On success the 64 bytes shrink to the 24
  // that were read.
  held.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  EXPECT_TRUE(held == "left by an earlier apply");
  EXPECT_TRUE(read_file(target_) == new_bytes_);
  EXPECT_FALSE(fs::exists(stale_download("Opened")));
}

TEST_F(ApplyTest, BrokenTransferRemovesItsFileAndTheNextApplyDownloadsAgain) {
  std::atomic<int> served{0};
  const std::string body = new_bytes_;
  test::HttpFixture flaky([&](const test::FixtureRequest&, test::FixtureConnection& connection) {
    // Only the first request is cut off, so the same release fails once and then succeeds against
    // the same address.
    if (served++ == 0) {
      // The header promises the whole body and half of it follows before the close, which lets the
      // client see that the transfer is incomplete.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body.substr(0, body.size() / 2));
      connection.close();
      return;
    }
    connection.respond(200, body);
  });
  // What a killed apply left goes first: nothing ever resumes it.
  write_file(stale_download("Killed"), std::string(body.size() * 2, 'z'));
  const LauncherRelease flaky_release = release_of(flaky.base_url() + "/build", body);

  auto first = apply_launcher_update(flaky_release, options());
  ASSERT_FALSE(first.has_value());
  // The failure has to be reported as one of the transfer, not as a wrong build. The exact wording
  // is left open.
  EXPECT_NE(first.error(), kUpdateMismatch);
  EXPECT_FALSE(first.error().empty());
  // Two files are gone: the half-written download of this apply and the "Killed" leftover.
  // Clearing leftovers thus does not depend on the apply's success.
  EXPECT_TRUE(beside_target().empty());
  expect_untouched();

  auto second = apply_launcher_update(flaky_release, options());
  ASSERT_TRUE(second.has_value()) << second.error();
  // One request for each apply: the first did not try again by itself, and the second fetched the
  // whole body anew.
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(read_file(target_), body);
  EXPECT_TRUE(beside_target().empty());
}

TEST_F(ApplyTest, RefusalsBeforeTheDownloadWriteNothing) {
  // The error answer carries the right bytes, so the status alone can be the reason for the
  // refusal.
  server_.answer("/builds/gone", test::TlsAnswer{404, {}, new_bytes_});
  auto missing = apply_launcher_update(release_of(server_.url("/builds/gone"), new_bytes_), options());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "http status: 404");
  EXPECT_TRUE(beside_target().empty());
  expect_untouched();

  LauncherRelease other = release(new_bytes_);
  // Moves the valid Linux build under the Windows key. The list on the right is built before the
  // assignment runs, so at() still reads the old map.
  other.platforms = {{Platform::windows_x64, other.platforms.at(Platform::linux_x64)}};
  auto elsewhere = apply_launcher_update(other, options());
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error(), kNoBuildForPlatform);
  // The platform is looked up before anything is asked of the server; the 404 case above used
  // another path and does not count here.
  EXPECT_EQ(server_.requests_for(kBuildPath), 0u);
  expect_untouched();
}

// With an HTTPS proxy in the environment the build server's own status
// decides, and the download file is not touched before it is known.
TEST_F(ApplyTest, ErrorStatusesThroughAProxyWriteNothing) {
  test::ProxyEnvironment env;
  test::ConnectProxy tunnel;
  ::setenv("HTTPS_PROXY", tunnel.url().c_str(), 1);
  write_file(fixed_download_name(), "from an older attempt");
  // Each status comes from the server at the far end of the tunnel, after the proxy itself has
  // agreed to connect, so the two answers must not be mixed up.
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    const std::string path = "/builds/" + std::to_string(status);
    server_.answer(path, test::TlsAnswer{status, {}, new_bytes_});
    auto applied = apply_launcher_update(release_of(server_.url(path), new_bytes_), options());
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), "http status: " + std::to_string(status));
    EXPECT_EQ(read_file(fixed_download_name()), "from an older attempt");
    // The file under the fixed name is the only neighbour: it was neither used nor cleared away,
    // and no new download was left.
    EXPECT_EQ(beside_target(), std::set<std::string>{"vorn-game-launcher.kel-update"});
    expect_untouched();
  }
  // The same proxy then carries a good build, which shows that the refusals came from the statuses
  // and not from the tunnel.
  auto applied = apply_launcher_update(release(new_bytes_), options());
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(read_file(target_), new_bytes_);
  // Two refused applies and one that succeeded need three tunnels; a client that opens more
  // connections is allowed to.
  EXPECT_GE(tunnel.tunnels(), 3);
}

// The lines of the probe's report once it is there, or none after 20 s.
std::vector<std::string> wait_for_report(const fs::path& report) {
  // 400 polls with 50 ms between them make up the 20 s, and a report that is already there ends
  // the loop at once.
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
  // The child inherits the environment of this moment, so the variables are set just before. They
  // are removed right after, ahead of the first assertion, so a failure does not pass them on to
  // later tests.
  const auto started = relaunch(*applied);
  ::unsetenv("KEL_SESSION");
  ::unsetenv("kel_lower_case");
  ::unsetenv("UPDATE_PROBE_REPORT");
  ASSERT_TRUE(started.has_value()) << started.error();

  const std::vector<std::string> lines = wait_for_report(report);
  // Fatal, since the lines below are read by index.
  ASSERT_FALSE(lines.empty()) << "the new build did not start";
  // The new build, by its path, with no arguments.
  EXPECT_EQ(lines[0], "argc=1");
  EXPECT_EQ(lines[1], "argv0=" + target_.string());
  // Old and new program run the same code, so the size is what shows that the new file was
  // started.
  EXPECT_EQ(lines[2], "size=" + std::to_string(new_bytes_.size()));
  std::vector<std::string> names;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("env=", 0), 0u) << lines[i];
    // Cuts the name out of a line such as "env=PATH=/bin": the second '=' is found at 8, less 4
    // gives a length of 4, hence "PATH". Values may contain further '=' signs without harm.
    names.push_back(lines[i].substr(4, lines[i].find('=', 4) - 4));
  }
  // rfind with position 0 is a test for a prefix. It respects letter case, which is why
  // kel_lower_case has to come through below.
  for (const auto& name : names) EXPECT_NE(name.rfind("KEL_", 0), 0u) << name;
  EXPECT_NE(std::find(names.begin(), names.end(), "kel_lower_case"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "UPDATE_PROBE_REPORT"), names.end());
  // The order is by byte value, so upper-case names such as UPDATE_PROBE_REPORT come before
  // kel_lower_case.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ApplyTest, FolderThatCannotBeWrittenFailsBeforeAnyByteIsWritten) {
  // The other user has to be able to pass through the temporary folder to reach the app folder at
  // all; otherwise the error would arise in the wrong place.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(app_dir_, fs::perms(0555));
  // Permission bits do not hold back root, so the apply runs as an ordinary user. The lambda hands
  // back one text for either outcome, and an unexpected success reads "applied".
  const std::string text = as_unprivileged_user([&] {
    auto applied = apply_launcher_update(release(new_bytes_), options());
    return applied ? std::string("applied") : applied.error();
  });
  // Write permission returns before the checks, because removing the temporary folder later needs
  // it.
  fs::permissions(app_dir_, fs::perms(0755));
  EXPECT_EQ(text, "cannot write next to the launcher (" + target_.string() + "): Permission denied (os error 13)");
  // The request went out; nothing was written and the launcher is unchanged.
  EXPECT_EQ(server_.requests_for(kBuildPath), 1u);
  EXPECT_TRUE(beside_target().empty());
  expect_untouched();
}

TEST_F(ApplyTest, FailedSwapRemovesItsWholeDownloadAndNamesTheFile) {
  // A sticky folder lets nobody replace another user's file: the swap is
  // refused with the whole build already written beside the target.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user to own the target";
  fs::permissions(dir_.path(), fs::perms(0755));
  // With the sticky bit anyone may create files here, but only a file's owner, the folder's owner
  // or root may rename or remove it. The download succeeds, and renaming over root's target does
  // not.
  fs::permissions(app_dir_, fs::perms(01777));
  const std::string text = as_unprivileged_user([&] {
    auto applied = apply_launcher_update(release(new_bytes_), options());
    return applied ? std::string("applied") : applied.error();
  });
  fs::permissions(app_dir_, fs::perms(0755));
  EXPECT_EQ(text, "replace " + target_.string() + ": Operation not permitted (os error 1)");
  EXPECT_EQ(server_.requests_for(kBuildPath), 1u);
  // The download belongs to the user who ran the apply, so the sticky bit does not stop that user
  // from removing it.
  EXPECT_TRUE(beside_target().empty());
  expect_untouched();
}

TEST_F(ApplyTest, DownloadThatCannotBeWrittenWholeIsRemoved) {
  // A file-size limit below the build's size: the write fails part-way, as
  // on a disk that fills, and the part already written must not stay.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets write
  // fail with error 27 instead, and that is the path tested here.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered. The hard one stays, so the old value can be restored without
  // privileges.
  limit.rlim_cur = new_bytes_.size() / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto applied = apply_launcher_update(release(new_bytes_), options());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(applied.has_value());
  // The failed write names the file that it was writing.
  EXPECT_EQ(applied.error().rfind("write " + (app_dir_ / ".vorn-game-launcher.").string(), 0), 0u) << applied.error();
  // The six random characters in the middle are unknown, so the message is checked in two pieces:
  // its start up to them and the rest after them.
  EXPECT_THAT(applied.error(), HasSubstr(".kel-update: File too large (os error 27)"));
  EXPECT_TRUE(beside_target().empty());
  expect_untouched();
}

TEST_F(ApplyTest, TargetNamedLikeTheOldDownloadIsReplacedNotRemoved) {
  const fs::path named = fixed_download_name();
  fs::rename(target_, named);
  // options() would name target_, which no longer exists after the rename.
  auto applied = apply_launcher_update(release(new_bytes_), ApplyOptions{named, UpdateHttpOptions{server_.ca_file()}});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  ASSERT_TRUE(fs::exists(named));
  EXPECT_TRUE(read_file(named) == new_bytes_);
  EXPECT_EQ(fs::status(named).permissions(), fs::perms(0750));
  // beside_target() leaves out target_ only, so the renamed launcher itself is listed, and nothing
  // else may be.
  EXPECT_EQ(beside_target(), std::set<std::string>{named.filename().string()});
}

TEST_F(ApplyTest, TwoAppliesAtOnceEachWriteAFileOfTheirOwn) {
  // Two launchers started from one file update it at the same time: both
  // are half-way through their downloads before either goes on.
  auto gate = std::make_shared<test::Gate>();
  const std::string body = new_bytes_;
  // Gate and body are captured by value, so the handler does not depend on locals of the test that
  // may already be gone.
  test::HttpFixture halting([gate, body](const test::FixtureRequest&, test::FixtureConnection& connection) {
    const std::size_t half = body.size() / 2;
    if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                         body.substr(0, half)))
      return;
    gate->opened.wait();
    connection.send(body.substr(half));
  });
  const LauncherRelease both = release_of(halting.base_url() + "/build", body);
  // Declared before the opener and so destroyed after it. The destructor of a future from
  // std::async waits for its task, and with the gate still shut that wait would not end.
  std::future<std::expected<fs::path, std::string>> first, second;
  // Whatever fails below, the gate opens before the applies are waited for.
  test::GateOpener opener{gate};
  first = std::async(std::launch::async, [&] { return apply_launcher_update(both, options()); });
  second = std::async(std::launch::async, [&] { return apply_launcher_update(both, options()); });
  // Each has its file; a shared name would leave one at a time.
  for (int i = 0; i < 800 && beside_target().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Taken while both transfers are halted, since the names vanish once the gate opens. The loop
  // above allows 800 times 25 ms, or 20 s, for both files to appear.
  const std::set<std::string> files = beside_target();
  gate->open();
  EXPECT_EQ(files.size(), 2u);
  for (const auto& name : files) EXPECT_TRUE(is_download_name(name, target_.filename().string())) << name;

  for (auto* apply : {&first, &second}) {
    // Both must succeed: each renames its own complete file over the target, and as the bytes are
    // equal it does not matter which comes last.
    auto applied = apply->get();
    EXPECT_TRUE(applied.has_value()) << applied.error();
  }
  EXPECT_TRUE(read_file(target_) == body);
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
  EXPECT_TRUE(beside_target().empty());
}

TEST_F(ApplyTest, CleanUpRemovesOnlyWhatAKilledApplyLeft) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  write_file(elsewhere, "not the launcher's");
  write_file(stale_download("Killed"), "left by a killed apply");
  // A live apply of another launcher holds its file's lock.
  write_file(stale_download("Living"), "being written");
  const int living = ::open(stale_download("Living").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(living, 0);
  // flock belongs to the open file, not to the process, so a second open in this same process
  // meets the lock just as another launcher would.
  ASSERT_EQ(::flock(living, LOCK_EX), 0);
  fs::create_symlink(elsewhere, stale_download("Linked"));
  fs::create_directory(stale_download("Folder"));
  write_file(app_dir_ / ".other-program.Killed.kel-update", "another program's");
  write_file(fixed_download_name(), "perhaps a launcher");
  // Everything planted except "Killed": a locked file, a link, a folder, another program's
  // download and the old fixed name all stay.
  std::set<std::string> kept{".vorn-game-launcher.Living.kel-update", ".vorn-game-launcher.Linked.kel-update",
                             ".vorn-game-launcher.Folder.kel-update", ".other-program.Killed.kel-update",
                             "vorn-game-launcher.kel-update"};
  // Only root can give a file away. The apply could remove this one, running as root, and must
  // still leave it because of its owner.
  if (::geteuid() == 0) {
    write_file(stale_download("Others"), "another user's");
    ASSERT_EQ(::chown(stale_download("Others").c_str(), 65534, 65534), 0);
    kept.insert(".vorn-game-launcher.Others.kel-update");
  }

  auto applied = apply_launcher_update(release(new_bytes_), options());
  ::close(living);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(beside_target(), kept);
  EXPECT_EQ(read_file(stale_download("Living")), "being written");
  EXPECT_EQ(read_file(elsewhere), "not the launcher's");
}

TEST_F(ApplyTest, BuildAddressThatLeavesHttpsIsRefusedInItsOwnWords) {
  test::HttpFixture plain([&](const test::FixtureRequest&, test::FixtureConnection& connection) {
    connection.respond(200, new_bytes_);
  });
  // The plain server would deliver exactly the signed bytes, so only the step from HTTPS to HTTP
  // can be the reason for refusing.
  server_.answer("/builds/moved", test::TlsAnswer{302, {{"Location", plain.base_url() + "/build"}}, ""});
  auto applied = apply_launcher_update(release_of(server_.url("/builds/moved"), new_bytes_), options());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), kBuildLeftHttps);
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(beside_target().empty());
  expect_untouched();
}

TEST(UpdatePaths, DownloadNamesBelongToOneTarget) {
  // A name is ours when it is a dot, the target's full name, a dot, six letters or digits and
  // ".kel-update". The refused rows each break one part: "a1B2c" has five characters, "a1B2c3d"
  // seven, "a1-2c3" a hyphen, and others lack the leading dot or name another target.
  const struct Row {
    const char* name;
    const char* target;
    bool ours;
  } rows[] = {
      {".vorn-game-launcher.a1B2c3.kel-update", "vorn-game-launcher", true},
      {".Launcher.exe.ZZZZZZ.kel-update", "Launcher.exe", true},
      {".vorn-game-launcher.a1B2c3.kel-update", "vorn-game", false},
      {".vorn-game-launcher.a1B2c3.kel-update", "vorn-game-launcher.a1B2c3", false},
      {".vorn-game-launcher.a1B2c.kel-update", "vorn-game-launcher", false},
      {".vorn-game-launcher.a1B2c3d.kel-update", "vorn-game-launcher", false},
      {".vorn-game-launcher.a1-2c3.kel-update", "vorn-game-launcher", false},
      {".vorn-game-launcher.a1B2c3.kel-updatex", "vorn-game-launcher", false},
      {"vorn-game-launcher.a1B2c3.kel-update", "vorn-game-launcher", false},
      {"vorn-game-launcher.kel-update", "vorn-game-launcher", false},
      {"vorn-game-launcher.kel-update", "vorn-game-launcher.kel-update", false},
      {"vorn-game-launcher", "vorn-game-launcher", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_download_name(row.name, row.target), row.ours) << row.name;
}

TEST(UpdatePaths, EachDownloadIsANewFileBesideItsTargetAndGoesWithIt) {
  test_support::TempDir dir;
  // The target itself ends like a download, so the clean-up below would remove it if it looked at
  // the ending alone.
  const fs::path target = dir.path() / "Launcher.kel-update";
  write_file(target, "the launcher");
  fs::path first_path;
  {
    auto first = DownloadFile::create(target);
    auto second = DownloadFile::create(target);
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Copied, because the object and its path are gone once the block ends.
    first_path = first->path();
    EXPECT_NE(first->path(), second->path());
    for (const auto* file : {&*first, &*second}) {
      EXPECT_EQ(file->path().parent_path(), dir.path());
      EXPECT_TRUE(is_download_name(file->path().filename().string(), "Launcher.kel-update"));
      // Until the swap the file is open to its owner only, whatever the target's mode is.
      EXPECT_EQ(fs::status(file->path()).permissions(), fs::perms(0600));
    }
    // A live download is never taken for a leftover.
    remove_stale_downloads(target);
    EXPECT_TRUE(fs::exists(first->path()) && fs::exists(second->path()));
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_EQ(read_file(target), "the launcher");
  // One entry is left, the target, which shows that the second download went with its object as
  // well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(UpdatePaths, AppImageIsTheTargetOnlyWhenWeRunFromIt) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string image = "/home/a/Kel.AppImage";
  // The image counts only if both values are non-empty and the image folder contains our
  // executable, compared by whole folder names. For an executable /b/t/x the folders /b/t, /b/t/
  // and /b lead to the image, while /b/tx leads to the executable.
  const struct Row {
    const char* name;
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    fs::path target;
  } rows[] = {
      {"run from the image", image, self.parent_path().string(), image},
      {"its folder with a trailing slash", image, self.parent_path().string() + "/", image},
      {"an image folder above ours", image, self.parent_path().parent_path().string(), image},
      // Inherited from another program's runtime: not the image we run from.
      {"another program's image", image, "/tmp/.mount_Other", self},
      {"a folder that merely begins like ours", image, self.parent_path().string() + "x", self},
      {"no image folder", image, std::nullopt, self},
      {"an empty image folder", image, "", self},
      // An empty value names no file: the running executable is the target.
      {"an empty image", "", self.parent_path().string(), self},
      {"no image", std::nullopt, self.parent_path().string(), self},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto target = update_target(AppImageVariables{row.appimage, row.appdir});
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(*target, row.target);
  }

  ::setenv("APPIMAGE", image.c_str(), 1);
  ::setenv("APPDIR", self.parent_path().c_str(), 1);
  // Without an argument the two variables are read from the environment at each call, so the steps
  // below change one at a time: both set, an empty image, no folder, and neither.
  EXPECT_EQ(update_target().value(), fs::path(image));
  ::setenv("APPIMAGE", "", 1);
  EXPECT_EQ(update_target().value(), self);
  ::unsetenv("APPDIR");
  ::setenv("APPIMAGE", image.c_str(), 1);
  EXPECT_EQ(update_target().value(), self);
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(update_target().value(), self);
}

}  // namespace
}  // namespace kel::launcher
