// Playing through kel-cmd against the devserver: the demo game installed by
// the install command, started by play, watched, reported and force-quit.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/eventually.hpp"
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
using kel::test_support::TempDir;
using kel::test_support::write_file;
using namespace std::chrono_literals;

namespace {

// Reads the payload after the event's name has matched, since other events need not have a
// "running" field. The event of a start has running true and is passed over.
bool game_end(const Json& e) { return e["event"] == "game" && e["payload"]["running"] == false; }

// Runs a devserver with the demo catalogue for each test and keeps the folders of server and
// driver apart below one temporary folder. A test drives kel-cmd through the helpers, then
// compares what the driver answered with the requests that the server logged.
class KelCmdPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    DevServerOptions options;  // the demo catalogue
    options.state = temp / "server-state";
    auto started = DevServerProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    server.emplace(std::move(*started));
  }

  KelCmdProcess driver(std::vector<std::string> args = {}) {
    auto started = KelCmdProcess::start(KelCmdOptions{temp / "xdg", server->base_url(), {}, std::move(args)});
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
  }

  // The null answer to install says just that the task was taken on. The game is there once a
  // "task" event has done true, and a failed task sends that too, so its error is checked as well.
  void sign_in_and_install(KelCmdProcess& cmd) {
    ASSERT_TRUE(ok(cmd.call("login", {{"username", "tester"}, {"password", "tester"}})).is_object());
    ASSERT_EQ(ok(cmd.call("install", {{"id", "demo"}})), nullptr);
    auto done = cmd.wait_event([](const Json& e) { return e["event"] == "task" && e["payload"]["done"] == true; });
    ASSERT_TRUE(done);
    ASSERT_EQ((*done)["payload"]["error"], nullptr) << done->dump();
  }

  void settings(KelCmdProcess& cmd, const std::string& args, Json env = Json::array()) {
    ASSERT_EQ(ok(cmd.call("save_game_settings", {{"id", "demo"}, {"settings", {{"args", args}, {"env", env}}}})),
              nullptr);
  }

  // Gives -1 when the library does not list the demo game, which no sum of reported seconds can
  // equal.
  std::int64_t playtime(KelCmdProcess& cmd) {
    for (const auto& g : ok(cmd.call("library")))
      if (g["id"] == "demo") return g["playtime_seconds"].get<std::int64_t>();
    return -1;
  }

  // Finds `part` anywhere in the request's target, so "/end" matches whatever session id stands
  // before it. The entries come back whole, because seconds_sent needs their bodies.
  std::vector<nlohmann::json> requests_to(std::string_view part) {
    std::vector<nlohmann::json> out;
    auto log = server->request_log();
    EXPECT_TRUE(log) << log.error();
    if (log)
      for (const auto& entry : *log)
        if (entry["target"].get<std::string>().find(part) != std::string::npos) out.push_back(entry);
    return out;
  }

  // The log keeps a request's body as a string, so it is parsed a second time to reach its
  // "seconds". Two heartbeats of 1 and an end of 1 would be counted as 2 and 1 by two calls.
  std::int64_t seconds_sent(std::string_view kind) {
    std::int64_t sum = 0;
    for (const auto& r : requests_to(kind))
      sum += nlohmann::json::parse(r["body"].get<std::string>())["seconds"].get<std::int64_t>();
    return sum;
  }

  // Follows from driver(): home is temp / "xdg", and child_environment puts XDG_DATA_HOME at
  // "data" below it.
  fs::path log_file() const { return temp / "xdg/data/kel/logs/demo.log"; }
  fs::path program() const { return temp / "xdg/data/kel/games/demo/bin/kel-demo-game"; }

  // Declared before the server, so it is destroyed after it: the server's state folder outlasts
  // the server process.
  TempDir temp;
  std::optional<DevServerProcess> server;
};

// Goes through the refusals in the order in which a profile can meet them: not signed in, not
// installed, install under way, already running. Each step sets up the state for the next one, so
// the order cannot be changed freely.
TEST_F(KelCmdPlay, RefusalsOfPlay) {
  auto cmd = driver();
  EXPECT_EQ(err(cmd.call("play", {{"id", "demo"}})), (Json{{"code", "unauthorized"}, {"message", "sign in again"}}));
  ASSERT_TRUE(ok(cmd.call("login", {{"username", "tester"}, {"password", "tester"}})).is_object());
  EXPECT_EQ(err(cmd.call("play", {{"id", "demo"}})),
            (Json{{"code", "not_installed"}, {"message", "install the game first"}}));
  // The install's downloads are held at the server until the refusal has
  // been seen, so its task is still registered when play comes.
  ASSERT_TRUE(server->add_fault({{"kind", "stall"}, {"match", "/content/"}}));
  EXPECT_EQ(ok(cmd.call("install", {{"id", "demo"}})), nullptr);
  EXPECT_EQ(err(cmd.call("play", {{"id", "demo"}})),
            (Json{{"code", "busy"}, {"message", "wait for the current task to finish"}}));
  ASSERT_TRUE(server->clear_faults());
  auto installed = cmd.wait_event([](const Json& e) { return e["event"] == "task" && e["payload"]["done"] == true; });
  ASSERT_TRUE(installed);
  ASSERT_EQ((*installed)["payload"]["error"], nullptr) << installed->dump();
  // The game has to be still running when the second play and the verify arrive; it is force_quit
  // that ends it here.
  settings(cmd, "--run");
  EXPECT_EQ(ok(cmd.call("play", {{"id", "demo"}})), nullptr);
  EXPECT_EQ(err(cmd.call("play", {{"id", "demo"}})), (Json{{"code", "running"}, {"message", "already running"}}));
  EXPECT_EQ(err(cmd.call("verify", {{"id", "demo"}, {"repair", false}})),
            (Json{{"code", "running"}, {"message", "close the game first"}}));
  EXPECT_EQ(ok(cmd.call("force_quit", {{"id", "demo"}})), nullptr);
  auto end = cmd.wait_event(game_end);
  ASSERT_TRUE(end);
  // A game ended by force_quit reports exit code 1, not a signal number.
  EXPECT_EQ((*end)["payload"]["exit_code"], 1);
  EXPECT_EQ(ok(cmd.call("force_quit", {{"id", "demo"}})), nullptr) << "no entry: nothing happens";
  EXPECT_EQ(cmd.finish(), 0);
}

TEST_F(KelCmdPlay, TheDemoGameGetsItsEnvironmentAndItsPlaytimeReachesTheLibrary) {
  auto cmd = driver({"--heartbeat-seconds", "1"});
  sign_in_and_install(cmd);
  // Taken after the install and before the start, so that the difference at the end comes from
  // this one run.
  const std::int64_t before = playtime(cmd);
  // Gives the log some earlier content; without it, the check for "older" below would pass even if
  // a start appended to the log.
  write_file(log_file(), "an older start's output\n");
  // The quotes keep one argument together: --seconds, 3, --exit-code, 4 and "two words" make five,
  // which is why the log is expected to say "arg 5: two words".
  settings(cmd, "--seconds 3 --exit-code 4 \"two words\"");
  EXPECT_EQ(ok(cmd.call("play", {{"id", "demo"}})), nullptr);
  auto start = cmd.wait_event([](const Json& e) { return e["event"] == "game"; });
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["payload"], (Json{{"game", "demo"}, {"running", true}, {"exit_code", nullptr}, {"error", nullptr}}));
  // The start event is still among the kept events and wait_event looks there first; game_end
  // skips it because its running is true.
  auto end = cmd.wait_event(game_end);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["payload"], (Json{{"game", "demo"}, {"running", false}, {"exit_code", 4}, {"error", nullptr}}));

  std::string out = read_file(log_file());
  EXPECT_EQ(out.find("older"), std::string::npos) << "the log holds only the latest start";
  // The line's end is part of what is searched for, so that a longer value does not pass:
  // "KEL_USER_ID=1\n" is not found in "KEL_USER_ID=12\n".
  for (const std::string& line : std::vector<std::string>{
           "KEL_API_URL=" + server->base_url() + "\n", "KEL_GAME=demo\n", "KEL_USER_ID=1\n", "KEL_USERNAME=tester\n",
           "KEL_RELEASE=1\n", "KEL_VERSION=1.0.0\n", "KEL_CHANNEL=stable\n",
           "KEL_DATA_DIR=" + (temp / "xdg/data/kel/game-data/demo/1").string() + "\n", "arg 5: two words\n",
           "log: kel-demo-game 1.0.0 started\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;

  EXPECT_GE(requests_to("/heartbeat").size(), 1u) << "one-second interval";
  // The heartbeats report the time in parts and the end request reports what is left, so a run of
  // three seconds must add up to at least 3. The library must then have grown by exactly that sum.
  const std::int64_t sent = seconds_sent("/heartbeat") + seconds_sent("/end");
  EXPECT_GE(sent, 3);
  EXPECT_EQ(playtime(cmd), before + sent);
  EXPECT_EQ(cmd.finish(), 0);
}

TEST_F(KelCmdPlay, ForceQuitEndsAGrandchildThatLeftTheProcessGroup) {
  auto cmd = driver();
  sign_in_and_install(cmd);
  // The installed program is replaced by one that leaves a grandchild in a
  // session of its own and keeps running.
  const fs::path pid_file = temp / "daemon.pid";
  fs::remove(program());
  // setsid gives the inner shell a session of its own. Its $$ is in single quotes, so the inner
  // shell expands it, and exec keeps the process id: the file names the long sleep itself. The
  // outer shell becomes the game's sleep in the same way.
  write_file(program(), "#!/bin/sh\nsetsid sh -c 'echo $$ > \"$PID_FILE\"; exec sleep 600' &\nexec sleep 600\n");
  fs::permissions(program(), fs::perms::owner_all);
  // The script learns the path through the game's env setting, a list of [name, value] pairs.
  settings(cmd, "", Json::array({Json::array({"PID_FILE", pid_file.string()})}));
  EXPECT_EQ(ok(cmd.call("play", {{"id", "demo"}})), nullptr);
  pid_t daemon = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string text = read_file(pid_file);
    // The shell creates the file before echo fills it. Waiting for the line's end keeps std::stoi
    // from an empty text or half a number.
    if (text.ends_with('\n')) daemon = std::stoi(text);
    return daemon > 0;
  }));
  // A session leader's session id is its own process id. This shows that the grandchild really
  // left the game's process group before force_quit is tried.
  EXPECT_EQ(::getsid(daemon), daemon);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ok(cmd.call("force_quit", {{"id", "demo"}})), nullptr);
  auto end = cmd.wait_event(game_end);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["payload"]["exit_code"], 1);
  // The process is gone when its stat file yields no line. State Z, which follows the name in
  // parentheses, counts too: it has ended and just waits for its parent to reap it.
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.empty() || line.find(") Z") != std::string::npos;
  })) << "the grandchild was ended with the game";
  EXPECT_EQ(cmd.finish(), 0);
}

// The driver leaves only once the final "game" event is written. Here that
// write waits: the output pipe is held full (one page, read by nobody) when
// the game ends, so the watcher is stopped inside its last event after it
// has removed the game from running_games.
TEST_F(KelCmdPlay, TheFinalGameEventIsWrittenBeforeTheDriverLeaves) {
  auto started = KelCmdProcess::start(KelCmdOptions{temp / "xdg", server->base_url(), {}, {}, 4096});
  ASSERT_TRUE(started) << started.error();
  KelCmdProcess cmd = std::move(*started);
  sign_in_and_install(cmd);
  const fs::path end_file = temp / "end-now";
  fs::remove(program());
  // The script loops until END_FILE exists and then exits with 0, so the test chooses the moment
  // at which the game ends.
  write_file(program(), "#!/bin/sh\nwhile [ ! -e \"$END_FILE\" ]; do sleep 0.05; done\n");
  fs::permissions(program(), fs::perms::owner_all);
  settings(cmd, "", Json::array({Json::array({"END_FILE", end_file.string()})}));
  EXPECT_EQ(ok(cmd.call("play", {{"id", "demo"}})), nullptr);
  ASSERT_TRUE(cmd.wait_event([](const Json& e) { return e["event"] == "game"; }));

  // An answer that fills the pipe to within a few bytes, left unread.
  const std::string prefix = "{\"id\":900,\"err\":\"command ";
  const std::string suffix = " not found\"}\n";
  // With a capacity of 4096 the answer must be 4086 bytes. Prefix and suffix take 25 and 13 of
  // them, so the unknown command's name gets 4048. The 10 bytes left are too few for a "game"
  // event.
  const std::size_t fill = static_cast<std::size_t>(cmd.output_capacity()) - 10;
  const std::string name(fill - prefix.size() - suffix.size(), 'x');
  cmd.write_line(Json{{"id", 900}, {"cmd", name}}.dump());
  eventually([&] { return cmd.output_waiting() >= fill; });
  // An exact match, so nothing but this answer is in the pipe; another line in it would upset the
  // count.
  ASSERT_EQ(cmd.output_waiting(), fill);
  // The driver is told to leave while its output is still full, and before the game ends.
  cmd.close_input();

  write_file(end_file, "");
  // The end request at the server shows that the driver has noticed the game's end, while its
  // event still has no room in the pipe.
  eventually([&] { return !requests_to("/end").empty(); });
  ASSERT_EQ(requests_to("/end").size(), 1u);
  // Time enough for a driver that did not wait for the watcher to leave.
  for (int i = 0; i < 40 && !cmd.exited(); ++i) std::this_thread::sleep_for(50ms);

  // finish reads the output, which makes room for the waiting event, and files it where
  // events_named finds it.
  EXPECT_EQ(cmd.finish(), 0);
  std::vector<Json> games = cmd.events_named("game");
  ASSERT_EQ(games.size(), 2u) << "the final event was lost";
  EXPECT_EQ(games[1], (Json{{"game", "demo"}, {"running", false}, {"exit_code", 0}, {"error", nullptr}}));
}

TEST_F(KelCmdPlay, AMissingProgramIsAFailedStart) {
  auto cmd = driver();
  sign_in_and_install(cmd);
  fs::remove(program());
  // The message is the system's text for ENOENT, after the path of the program that could not be
  // started.
  EXPECT_EQ(err(cmd.call("play", {{"id", "demo"}})),
            (Json{{"code", "io"}, {"message", program().string() + ": No such file or directory (os error 2)"}}));
  // play opens the session at the server before it starts the program, so a failed start has one
  // to end.
  EXPECT_EQ(requests_to("/end").size(), 1u) << "the session opened for it is ended";
  EXPECT_EQ(cmd.finish(), 0);
  for (const auto& line : cmd.rest()) EXPECT_NE(line["event"], "game") << line.dump();
}

}  // namespace
