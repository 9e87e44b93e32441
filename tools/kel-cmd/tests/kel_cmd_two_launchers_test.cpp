// Two launchers on one install folder: two kel-cmd processes with profiles
// of their own and the devserver, as real processes. A game that one of them
// started keeps the other's tasks out of its folder until it ends, and a game
// does not start while the other's task works there.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/eventually.hpp"
#include "kel/testing/folder_snapshot.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel_cmd_process.hpp"

namespace fs = std::filesystem;
using namespace kel::devserver::testing;
using kel::cmd::testing::Json;
using kel::cmd::testing::KelCmdOptions;
using kel::cmd::testing::KelCmdProcess;
using kel::cmd::testing::err;
using kel::cmd::testing::ok;
using kel::test_support::eventually;
using kel::test_support::read_file;
using kel::test_support::snapshot;
using kel::test_support::TempDir;
using kel::test_support::write_file;
using namespace std::chrono_literals;

namespace {

// Compared as a whole object, so both the code and the wording are pinned. The launcher that
// receives it has started no game itself: the refusal comes from what the other process is
// running.
const Json kRunning = {{"code", "running"}, {"message", "close the game first"}};

bool game_end(const Json& e) { return e["event"] == "game" && e["payload"]["running"] == false; }

class KelCmdTwoLaunchers : public ::testing::Test {
 protected:
  // The server starts before any launcher because launcher() needs its base_url(). The member is
  // an optional since start() can fail, and the fatal assertion then ends SetUp before the
  // emplace.
  void SetUp() override {
    DevServerOptions options;  // the demo catalogue
    options.state = temp / "server-state";
    auto started = DevServerProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    server.emplace(std::move(*started));
  }

  // A launcher of its own profile, signed in, whose demo game lives in the
  // shared folder; `env` reaches the game.
  KelCmdProcess launcher(const std::string& profile, Json env = Json::array()) {
    auto started = KelCmdProcess::start(KelCmdOptions{temp / profile, server->base_url(), {}, {}});
    EXPECT_TRUE(started) << started.error();
    KelCmdProcess cmd = std::move(*started);
    EXPECT_TRUE(ok(cmd.call("login", {{"username", "tester"}, {"password", "tester"}})).is_object());
    // Both profiles save the same install_dir, which is what makes two otherwise separate
    // processes meet in one folder.
    Json settings = {{"install_dir", folder().string()}, {"env", std::move(env)}};
    EXPECT_EQ(ok(cmd.call("save_game_settings", {{"id", "demo"}, {"settings", settings}})), nullptr);
    return cmd;
  }

  // Runs one task command and hands back its final event's error.
  Json task_error(KelCmdProcess& cmd, const std::string& name, const Json& args, const std::string& kind) {
    // Events of earlier tasks are dropped first. The second launcher runs uninstall twice, once
    // refused and once successful, and a leftover final event of the first run would otherwise
    // answer for the second.
    cmd.clear_events();
    const Json answer = ok(cmd.call(name, args));
    // An accepted command answers null. Anything else is wrapped under "refused", so it can equal
    // neither null nor kRunning and the caller's comparison fails with the answer in view.
    if (answer != nullptr) return {{"refused", answer}};
    auto done = cmd.wait_event([&](const Json& e) {
      return e["event"] == "task" && e["payload"]["kind"] == kind && e["payload"]["done"] == true;
    });
    // Null here means that the task succeeded. A missing final event becomes a string, so it is
    // not mistaken for success.
    return done ? (*done)["payload"]["error"] : Json("no final event");
  }

  // Counts over the whole log by substring, whichever launcher sent the request. Callers therefore
  // compare with an earlier count, or with zero when nothing before could have matched.
  std::size_t requests_to(std::string_view part) {
    std::size_t count = 0;
    auto log = server->request_log();
    EXPECT_TRUE(log) << log.error();
    if (log)
      for (const auto& entry : *log) count += entry["target"].get<std::string>().find(part) != std::string::npos;
    return count;
  }

  fs::path folder() const { return temp / "library" / "demo"; }
  fs::path program() const { return folder() / "bin" / "kel-demo-game"; }

  // Declared before the server so that it is destroyed after it: the server's state directory lies
  // inside.
  TempDir temp;
  std::optional<DevServerProcess> server;
};

TEST_F(KelCmdTwoLaunchers, AGameOfOneKeepsTheTasksOfTheOtherOutUntilItEnds) {
  const fs::path fd_file = temp / "descriptors";
  const fs::path end_file = temp / "end-now";
  auto first = launcher("first", Json::array({Json::array({"FD_FILE", fd_file.string()}),
                                               Json::array({"END_FILE", end_file.string()})}));
  ASSERT_EQ(task_error(first, "install", {{"id", "demo"}}, "installing"), nullptr);
  // A game that lists the descriptors it was given, then runs until told.
  fs::remove(program());
  // The listing is written under another name and then moved, so once FD_FILE exists it is
  // complete. The loop keeps the game alive until END_FILE appears, looking every 50 ms.
  write_file(program(), "#!/bin/sh\nls -l /proc/$$/fd/ > \"$FD_FILE.part\" && mv \"$FD_FILE.part\" \"$FD_FILE\"\n"
                        "while [ ! -e \"$END_FILE\" ]; do sleep 0.05; done\n");
  fs::permissions(program(), fs::perms::owner_all);
  ASSERT_EQ(ok(first.call("play", {{"id", "demo"}})), nullptr);
  // The search that follows ends in a newline, so it matches only a link to the folder itself. The
  // open script's path goes on with "/bin/kel-demo-game" and does not match.
  ASSERT_TRUE(eventually([&] { return fs::exists(fd_file); }));
  // The shell holds its script open; the folder itself it must not hold.
  EXPECT_EQ(read_file(fd_file).find("-> " + folder().string() + "\n"), std::string::npos)
      << "the game holds the folder's lock:\n" << read_file(fd_file);

  auto second = launcher("second");
  const auto before = snapshot(folder(), true);
  // The first launcher's install may already have asked for a plan, so the later check is against
  // this count and not zero.
  const std::size_t plans = requests_to("/plan");
  // Each of the four commands is accepted and fails only in its final event; a refusal in the
  // answer would come back wrapped and not equal kRunning.
  EXPECT_EQ(task_error(second, "install", {{"id", "demo"}}, "installing"), kRunning);
  EXPECT_EQ(task_error(second, "verify", {{"id", "demo"}, {"repair", false}}, "verifying"), kRunning);
  EXPECT_EQ(task_error(second, "verify", {{"id", "demo"}, {"repair", true}}, "repairing"), kRunning);
  EXPECT_EQ(task_error(second, "uninstall", {{"id", "demo"}}, "uninstalling"), kRunning);
  EXPECT_TRUE(snapshot(folder(), true) == before) << "the folder changed";
  EXPECT_EQ(requests_to("/plan"), plans);

  // The script tests only for existence, so empty content is enough.
  write_file(end_file, "");
  auto end = first.wait_event(game_end);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["payload"]["exit_code"], 0);
  // The same command that was refused above now succeeds. It has to come after the first
  // launcher's game event, which shows that the game is over.
  EXPECT_EQ(task_error(second, "uninstall", {{"id", "demo"}}, "uninstalling"), nullptr);
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

TEST_F(KelCmdTwoLaunchers, AGameDoesNotStartWhileATaskOfTheOtherWorksInItsFolder) {
  auto first = launcher("first");
  auto second = launcher("second");
  // Stalling the content requests holds the install in mid-download until clear_faults(), so the
  // play below surely meets a working task.
  ASSERT_TRUE(server->add_fault({{"kind", "stall"}, {"match", "/content/"}}));
  // Called directly, not through task_error(), which would wait for a final event that the stall
  // holds back.
  ASSERT_EQ(ok(second.call("install", {{"id", "demo"}})), nullptr);
  ASSERT_TRUE(eventually([&] { return requests_to("/content/") > 0; })) << "the install is downloading";

  // Unlike the tasks in the other test, play is refused in its own answer, with no event to wait
  // for.
  EXPECT_EQ(err(first.call("play", {{"id", "demo"}})),
            (Json{{"code", "busy"}, {"message", "wait for the current task to finish"}}));
  EXPECT_EQ(requests_to("/sessions"), 0u) << "no play session was opened";

  ASSERT_TRUE(server->clear_faults());
  // The install is this launcher's first task, so no older final event can match and the kind need
  // not be tested.
  auto installed = second.wait_event([](const Json& e) { return e["event"] == "task" && e["payload"]["done"] == true; });
  ASSERT_TRUE(installed);
  ASSERT_EQ((*installed)["payload"]["error"], nullptr) << installed->dump();
  ASSERT_EQ(ok(first.call("save_game_settings",
                          {{"id", "demo"}, {"settings", {{"install_dir", folder().string()}, {"args", "--run"}}}})),
            nullptr);
  EXPECT_EQ(ok(first.call("play", {{"id", "demo"}})), nullptr);
  EXPECT_EQ(ok(first.call("force_quit", {{"id", "demo"}})), nullptr);
  ASSERT_TRUE(first.wait_event(game_end));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
