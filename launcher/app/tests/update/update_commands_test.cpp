// check_update and apply_update through the command layer, against a local
// HTTPS feed signed in the test and a copy of a small program standing in for
// the launcher: the release found is kept, installed and started, and every
// refusal comes before any download.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "feed_fixture.hpp"
#include "play/running_game.hpp"
#include "update/apply.hpp"
#include "update/update_steps.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/temp_dir.hpp"
#include "support/command_harness.hpp"

namespace kel::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr std::string_view kFeedPath = "/dravo/kel-launcher/files/latest.json";
constexpr std::string_view kBuildPath = "/builds/vorn-game-launcher";

class ExitRecorder final : public Shell {
 public:
  void emit(std::string_view, const json::Value&) override {}
  void request_exit(int code) override { code_ = code; }
  int code() const { return code_.load(); }

 private:
  std::atomic<int> code_{-1};
};

std::string release_json(std::string_view version, const std::string& url, std::string_view bytes) {
  return "{\"version\":\"" + std::string(version) + "\",\"notes\":\"Smoother downloads\",\"published_at\":5," +
         "\"platforms\":{\"linux-x64\":{\"url\":\"" + url + "\",\"sha256\":\"" + Sha256::of(bytes).hex() +
         "\",\"size\":" + std::to_string(bytes.size()) + "}}}";
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.app.attach_shell(&exits_);
    fs::create_directories(target_.parent_path());
    old_bytes_ = read_file(KEL_UPDATE_PROBE);
    new_bytes_ = old_bytes_ + "\n-- vorn-game-launcher 0.2.0 --\n";
    write_file(target_, old_bytes_);
    fs::permissions(target_, fs::perms(0755));
    server_.serve(std::string(kBuildPath), new_bytes_);
    publish("0.2.0", server_.url(kBuildPath), new_bytes_);
  }

  void publish(std::string_view version, const std::string& url, std::string_view bytes) {
    server_.serve(std::string(kFeedPath), test::signed_feed(release_json(version, url, bytes), key_));
  }

  UpdateDeployment deployment() const {
    return UpdateDeployment{FeedSource{server_.url(kFeedPath), key_.public_hex(), {server_.ca_file()}},
                            [target = target_] { return std::expected<fs::path, std::string>(target); },
                            {server_.ca_file()}};
  }

  // "ok:JSON" or "err:JSON", as the command layer answers.
  std::string run(void (*step)(const AsyncCall&, const UpdateDeployment&)) {
    auto answer = std::make_shared<test::FutureAnswer>();
    auto future = answer->future();
    step(AsyncCall(harness_.app, harness_.runtime, CommandArgs("update", json::Value::object()), answer),
         deployment());
    return future.get();
  }
  std::string check() { return run(&check_update); }
  std::string apply() { return run(&apply_update); }

  // A build server that answers only once `gate` opens.
  std::unique_ptr<test::HttpFixture> held_build_server(std::shared_ptr<test::Gate> gate) const {
    return std::make_unique<test::HttpFixture>(
        [gate, body = new_bytes_](const test::FixtureRequest&, test::FixtureConnection& connection) {
          gate->opened.wait();
          connection.respond(200, body);
        });
  }
  // Publishes the build of `server`, finds it and starts applying it on a
  // thread of its own; returns once the server has been asked for it.
  std::future<std::string> start_held_apply(const test::HttpFixture& server) {
    publish("0.2.0", server.base_url() + "/build", new_bytes_);
    EXPECT_EQ(check().rfind("ok:{", 0), 0u);
    auto answer = std::async(std::launch::async, [this] { return apply(); });
    for (int i = 0; i < 400 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return answer;
  }

  bool pending() {
    return harness_.app.with_state([](AppState& s) { return s.pending_update != nullptr; });
  }

  ExitRecorder exits_;
  test::CommandHarness harness_;
  test::FeedKey key_;
  test::FeedServer server_;
  fs::path target_ = harness_.temp / "app" / "vorn-game-launcher";
  std::string old_bytes_;
  std::string new_bytes_;
};

const std::string kNoUpdate = R"(err:{"code":"update","message":"no update available"})";
const std::string kBusy =
    R"(err:{"code":"busy","message":"close your games and wait for downloads before updating the launcher"})";

TEST_F(UpdateCommandsTest, FoundReleaseIsInstalledAndStartedAndTheLauncherExits) {
  EXPECT_EQ(check(), R"(ok:{"version":"0.2.0","notes":"Smoother downloads","size":)" +
                         std::to_string(new_bytes_.size()) + R"(,"managed":false})");
  ASSERT_TRUE(pending());

  const fs::path report = harness_.temp / "report.txt";
  ::setenv("UPDATE_PROBE_REPORT", report.c_str(), 1);
  ::setenv("KEL_GAME", "not for the launcher", 1);
  const std::string answer = apply();
  ::unsetenv("KEL_GAME");
  ::unsetenv("UPDATE_PROBE_REPORT");
  EXPECT_EQ(answer, "ok:null");
  EXPECT_EQ(exits_.code(), 0);
  EXPECT_EQ(read_file(target_), new_bytes_);
  EXPECT_EQ(std::distance(fs::directory_iterator(target_.parent_path()), fs::directory_iterator()), 1);
  // The apply never clears the release: only a check does.
  EXPECT_TRUE(pending());

  for (int i = 0; i < 400 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string started = read_file(report);
  ASSERT_FALSE(started.empty()) << "the new build did not start";
  EXPECT_NE(started.find("size=" + std::to_string(new_bytes_.size()) + "\n"), std::string::npos);
  EXPECT_EQ(started.find("env=KEL_"), std::string::npos);
}

TEST_F(UpdateCommandsTest, ApplyRefusesBeforeAnyDownload) {
  // Right after start-up nothing is pending.
  EXPECT_EQ(apply(), kNoUpdate);

  // A running game refuses the apply, even with nothing pending.
  auto game = std::make_shared<RunningGame>();
  harness_.app.with_state([&](AppState& s) { s.running_games["orbit"] = game; });
  EXPECT_EQ(apply(), kBusy);

  ASSERT_EQ(check().rfind("ok:{", 0), 0u);
  EXPECT_EQ(apply(), kBusy);
  // A game whose last process ended no longer counts, though its watcher has
  // not removed it yet; an install of any game does.
  game->running = false;
  harness_.app.with_state([](AppState& s) {
    s.tasks["meadow"] = TaskEntry{"installing", std::make_shared<std::atomic<bool>>(false)};
  });
  EXPECT_EQ(apply(), kBusy);

  EXPECT_EQ(server_.requests_for(kBuildPath), 0u);
  EXPECT_EQ(read_file(target_), old_bytes_);
  EXPECT_EQ(exits_.code(), -1);
}

TEST_F(UpdateCommandsTest, OnlyASuccessfulCheckChangesThePendingRelease) {
  ASSERT_EQ(check().rfind("ok:{", 0), 0u);

  // A failed check keeps what was found.
  server_.answer(std::string(kFeedPath), test::TlsAnswer{404, {}, ""});
  EXPECT_EQ(check(), R"(err:{"code":"update","message":"http status: 404"})");
  EXPECT_TRUE(pending());

  // A tampered feed is a failed check too.
  server_.serve(std::string(kFeedPath),
                test::signed_feed(release_json("0.2.0", server_.url(kBuildPath), new_bytes_), test::FeedKey()));
  EXPECT_EQ(check(), R"(err:{"code":"update","message":"launcher update signature is invalid"})");
  EXPECT_TRUE(pending());

  // A check that finds nothing newer clears it.
  publish("0.1.0", server_.url(kBuildPath), new_bytes_);
  EXPECT_EQ(check(), "ok:null");
  EXPECT_FALSE(pending());
  EXPECT_EQ(apply(), kNoUpdate);
  EXPECT_EQ(read_file(target_), old_bytes_);
}

TEST_F(UpdateCommandsTest, FailedApplyKeepsTheReleaseAndTheNextOneDownloadsAgain) {
  server_.serve(std::string(kBuildPath), new_bytes_.substr(1));
  ASSERT_EQ(check().rfind("ok:{", 0), 0u);
  EXPECT_EQ(apply(), R"(err:{"code":"update","message":"the downloaded launcher did not match its signed hash"})");
  EXPECT_TRUE(pending());
  EXPECT_EQ(read_file(target_), old_bytes_);
  EXPECT_EQ(exits_.code(), -1);

  server_.serve(std::string(kBuildPath), new_bytes_);
  EXPECT_EQ(apply(), "ok:null");
  EXPECT_EQ(server_.requests_for(kBuildPath), 2u);
  EXPECT_EQ(read_file(target_), new_bytes_);
  EXPECT_EQ(exits_.code(), 0);
}

TEST_F(UpdateCommandsTest, AnApplyWhoseWorkThrowsDoesNotHoldOffTheNextOne) {
  ASSERT_EQ(check().rfind("ok:{", 0), 0u);
  UpdateDeployment throwing = deployment();
  throwing.target = []() -> std::expected<fs::path, std::string> { throw std::runtime_error("no target"); };
  auto answer = std::make_shared<test::FutureAnswer>();
  auto future = answer->future();
  apply_update(AsyncCall(harness_.app, harness_.runtime, CommandArgs("update", json::Value::object()), answer),
               throwing);
  answer.reset();
  // The work is dropped with its exception, and its invocation with it.
  EXPECT_THROW(future.get(), std::future_error);
  EXPECT_EQ(read_file(target_), old_bytes_);

  ASSERT_EQ(apply(), "ok:null") << "not \"already being updated\"";
  EXPECT_EQ(read_file(target_), new_bytes_);
}

TEST_F(UpdateCommandsTest, SecondApplyWhileOneRunsIsBusy) {
  auto gate = std::make_shared<test::Gate>();
  const auto slow = held_build_server(gate);
  std::future<std::string> first;
  // Whatever fails below, the gate opens before the apply is waited for.
  test::GateOpener opener{gate};

  first = start_held_apply(*slow);
  ASSERT_EQ(slow->requests().size(), 1u);
  // Refused at once: an apply that went ahead would wait at the gate too.
  auto second = std::async(std::launch::async, [this] { return apply(); });
  const bool answered = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate->open();
  ASSERT_TRUE(answered) << "the second apply did not answer while the first one ran";
  EXPECT_EQ(second.get(), R"(err:{"code":"busy","message":"the launcher is already being updated"})");

  EXPECT_EQ(first.get(), "ok:null");
  EXPECT_EQ(slow->requests().size(), 1u);
  EXPECT_EQ(read_file(target_), new_bytes_);
  // Once it has ended, another apply may run.
  publish("0.2.0", server_.url(kBuildPath), new_bytes_);
  ASSERT_EQ(check().rfind("ok:{", 0), 0u);
  EXPECT_EQ(apply(), "ok:null");
}

const std::string kUpdating = R"(err:{"code":"busy","message":"the launcher is being updated"})";

TEST_F(UpdateCommandsTest, GamesAndTasksWaitWhileTheLauncherIsBeingUpdated) {
  const std::string play_args = R"({"id":"orbit"})";
  const std::string verify_args = R"({"id":"orbit","repair":false})";
  // Signed out and never installed: a start that is not refused for the
  // update is refused for that, and nothing ever runs.
  const std::string not_signed_in = R"(err:{"code":"unauthorized","message":"sign in again"})";

  // A failed apply gives starts back at once.
  server_.serve(std::string(kBuildPath), new_bytes_.substr(1));
  ASSERT_EQ(check().rfind("ok:{", 0), 0u);
  ASSERT_EQ(apply().rfind(R"(err:{"code":"update")", 0), 0u);
  EXPECT_EQ(harness_.call("play", play_args), not_signed_in);

  auto gate = std::make_shared<test::Gate>();
  const auto slow = held_build_server(gate);
  std::future<std::string> applying;
  test::GateOpener opener{gate};
  applying = start_held_apply(*slow);
  ASSERT_EQ(slow->requests().size(), 1u);
  // While it downloads, a game started or a task registered would outlive
  // the launcher, which ends once the new build is in place.
  EXPECT_EQ(harness_.call("play", play_args), kUpdating);
  EXPECT_EQ(harness_.call("verify", verify_args), kUpdating);
  EXPECT_EQ(harness_.task_count(), 0u);
  gate->open();
  EXPECT_EQ(applying.get(), "ok:null");
  EXPECT_EQ(exits_.code(), 0);

  // Asked to end, the launcher starts nothing more.
  EXPECT_EQ(harness_.call("play", play_args), kUpdating);
  EXPECT_EQ(harness_.call("verify", verify_args), kUpdating);
  EXPECT_EQ(harness_.task_count(), 0u);
}

TEST_F(UpdateCommandsTest, NewBuildThatCannotStartIsAnIoErrorAndTheLauncherGoesOn) {
  // Signed and swapped in, but its interpreter does not exist.
  const std::string broken = "#!/nonexistent/interpreter\n";
  server_.serve("/builds/broken", broken);
  publish("0.2.0", server_.url("/builds/broken"), broken);
  ASSERT_EQ(check().rfind("ok:{", 0), 0u);
  EXPECT_EQ(apply(), R"x(err:{"code":"io","message":"the new launcher did not start ()x" + target_.string() +
                         R"x(): No such file or directory (os error 2)"})x");
  EXPECT_EQ(exits_.code(), -1);
  EXPECT_EQ(read_file(target_), broken);
  // Still running, it starts games again.
  EXPECT_EQ(harness_.call("play", R"({"id":"orbit"})"), R"(err:{"code":"unauthorized","message":"sign in again"})");
}

}  // namespace
}  // namespace kel::launcher
