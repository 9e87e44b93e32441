// The tester's road through kel-cmd against the devserver, both as real
// processes, each test with its own catalogue and private XDG folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/eventually.hpp"
#include "kel/testing/immutable_file.hpp"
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

namespace {

// Repeatable noise: the same size and seed give the same bytes, so a test recomputes the expected
// content instead of keeping a copy. The unsigned arithmetic wraps by definition, and each byte is
// taken from bits 16 to 23 of the state.
std::string filler(std::size_t size, char seed) {
  std::string out(size, '\0');
  unsigned x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

ReleaseDesc release(std::int64_t id, const char* version, const char* channel, char seed) {
  ReleaseDesc r;
  r.id = id;
  r.game = "game";
  r.version = version;
  r.channels = {channel};
  r.created_at = 1700000000 + id;
  r.builds = {{"linux-x64",
               "bin/game",
               {},
               {{"bin/game", std::string("program ") + version, true, std::nullopt},
                {"data/a.bin", filler(300000, seed), false, std::nullopt},
                {"readme.txt", "hello", false, std::nullopt}}}};
  return r;
}


// Each test gets a fresh fixture, hence its own folder and server. Drivers started within one test
// share the XDG folders under temp, which is how a later driver finds what an earlier one stored.
class KelCmdRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    CatalogueDesc desc = basic_catalogue();
    desc.games[0].achievements = {{"first", "First", "the first one", false, std::nullopt, "icon.svg"}};
    desc.media = {{"icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false, std::nullopt}};
    desc.codes = {{"JOIN-1", false, std::nullopt, {"game"}}};
    // Release 2 is the newer one but is on beta alone, so a game left on the stable channel must
    // target release 1 until its settings choose beta.
    desc.releases = {release(1, "1.0", "stable", 'a'), release(2, "2.0", "beta", 'b')};
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use server
    // without checking that it holds a value.
    ASSERT_TRUE(write_catalogue(temp / "catalogue", desc));
    DevServerOptions options;
    options.catalogue = temp / "catalogue";
    auto started = DevServerProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    server.emplace(std::move(*started));
  }

  // Checked with EXPECT because the ASSERT macros need a function that returns void. The server
  // must be running already, as its base URL is handed to the process.
  KelCmdProcess driver(std::map<std::string, std::string> env = {}) {
    auto started = KelCmdProcess::start(KelCmdOptions{temp / "xdg", server->base_url(), std::move(env), {}});
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
  }

  fs::path games() const { return temp / "xdg/data/kel/games"; }

  void sign_in(KelCmdProcess& cmd) {
    Json user = ok(cmd.call("login", {{"username", "tester"}, {"password", "secret"}}));
    ASSERT_EQ(user, Json::parse(R"({"id":1,"username":"tester","display_name":"Test Tester","is_admin":false})"));
  }

  // Starts a task with `name` and returns its final event.
  Json run_task(KelCmdProcess& cmd, const std::string& name, const Json& args) {
    // Without this, the closing event of an earlier task would satisfy the wait below at once, and
    // its payload would be returned as the result of the new task.
    cmd.clear_events();
    Json answer = cmd.call(name, args);
    // The start of a task is answered with a null "ok". The default "no" tells that null apart
    // from an answer with no "ok" at all, which is what a refusal looks like.
    EXPECT_EQ(answer.value("ok", Json("no")), Json(nullptr)) << answer.dump();
    // Matches the end of a task for any game; that is enough here because the library holds a
    // single game and the tests run its tasks one after another.
    auto last = cmd.wait_event([](const Json& e) { return e["event"] == "task" && e["payload"]["done"] == true; });
    EXPECT_TRUE(last.has_value()) << name;
    return last ? (*last)["payload"] : Json();
  }

  // Asks for the library anew on each call, so the result shows the state after the step before
  // it. A Json kept from an earlier call does not follow later changes.
  Json local_of_game(KelCmdProcess& cmd) {
    Json library = ok(cmd.call("library"));
    EXPECT_TRUE(library.is_array() && library.size() == 1) << library.dump();
    return library.is_array() && !library.empty() ? library[0]["local"] : Json();
  }

  // Counts log entries whose target contains part anywhere. The count runs from the last
  // clear_log, so a test that wants an exact number clears the log first.
  std::size_t requests_to(const std::string& part) {
    auto log = server->request_log();
    EXPECT_TRUE(log) << log.error();
    std::size_t n = 0;
    for (const auto& entry : *log)
      if (entry["target"].get<std::string>().find(part) != std::string::npos) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the server object goes before the folder that holds
  // its catalogue. Keep temp declared first.
  TempDir temp;
  std::optional<DevServerProcess> server;
};

// Takes one game through its whole life in a single driver. Each step relies on the state the
// previous one left, so the steps cannot be reordered or dropped on their own.
TEST_F(KelCmdRoad, SignInInstallUpdateVerifyRepairAndUninstall) {
  KelCmdProcess cmd = driver();
  sign_in(cmd);

  Json local = local_of_game(cmd);
  // The channel setting is null, yet the effective channel is "stable" and the target is release
  // 1: the top-level fields give the resolved values, while "settings" gives what was stored.
  EXPECT_EQ(local, Json::parse(R"({"install_dir":")" + (games() / "game").string() +
                               R"(","installed":null,"settings":{"channel":null,"args":"","env":[],"install_dir":null},)"
                               R"("channel":"stable","target_release":1,"target_version":"1.0","task":null,)"
                               R"("running":false,"blocked":null})"));

  // A first install, with its events in order.
  Json final_event = run_task(cmd, "install", {{"id", "game"}});
  EXPECT_EQ(final_event, Json::parse(R"({"game":"game","kind":"installing","progress":null,"done":true,)"
                                     R"("error":null,"damaged":null})"));
  // Keeps one entry for each run of equal stages, since a stage may be reported many times:
  // planning, planning, committing becomes planning, committing. The closing event has null
  // progress and is left out.
  std::vector<std::string> stages;
  for (const auto& e : cmd.task_events("game")) {
    EXPECT_EQ(e["kind"], "installing");
    if (!e["progress"].is_null()) {
      if (stages.empty() || stages.back() != e["progress"]["stage"]) stages.push_back(e["progress"]["stage"]);
      EXPECT_EQ(e["done"], false);
      EXPECT_TRUE(e["error"].is_null() && e["damaged"].is_null());
    }
  }
  ASSERT_FALSE(stages.empty());
  // Counting reports within 150 ms of "planning" are dropped, so a quick
  // download may show none; the stage changes always arrive.
  EXPECT_EQ(stages.front(), "planning");
  EXPECT_EQ(std::vector<std::string>(stages.end() - 2, stages.end()), (std::vector<std::string>{"committing", "done"}));
  EXPECT_EQ(read_file(games() / "game/bin/game"), "program 1.0");
  local = local_of_game(cmd);
  EXPECT_EQ(local["installed"], Json::parse(R"({"release_id":1,"version":"1.0","size":300016})"));
  EXPECT_TRUE(local["task"].is_null());

  // The beta channel: the library shows the update, install fetches it.
  EXPECT_EQ(ok(cmd.call("save_game_settings", {{"id", "game"}, {"settings", {{"channel", "beta"}}}})), nullptr);
  // The same install command serves as the update. What it fetches follows target_release, which
  // turned to 2 as soon as the channel was saved.
  local = local_of_game(cmd);
  EXPECT_EQ(local["channel"], "beta");
  EXPECT_EQ(local["target_release"], 2);
  EXPECT_EQ(local["settings"]["channel"], "beta");
  EXPECT_TRUE(run_task(cmd, "install", {{"id", "game"}})["error"].is_null());
  EXPECT_EQ(read_file(games() / "game/bin/game"), "program 2.0");
  EXPECT_EQ(local_of_game(cmd)["installed"]["release_id"], 2);

  // A damaged file is found, repaired, and then no longer found.
  write_file(games() / "game/data/a.bin", "damaged");
  // With repair false the task reports and does not mend: the damaged path is given relative to
  // the game's folder, and the repair that follows still finds work to do.
  EXPECT_EQ(run_task(cmd, "verify", {{"id", "game"}, {"repair", false}})["damaged"], Json::parse(R"(["data/a.bin"])"));
  Json repaired = run_task(cmd, "verify", {{"id", "game"}, {"repair", true}});
  EXPECT_EQ(repaired["kind"], "repairing");
  EXPECT_TRUE(repaired["error"].is_null()) << repaired.dump();
  // Seed 'b', not 'a': the repair has to restore the file of release 2, the one now installed, and
  // not the content of the first install.
  EXPECT_EQ(read_file(games() / "game/data/a.bin"), filler(300000, 'b'));
  // A check that finds nothing gives an empty array, whereas install and uninstall leave "damaged"
  // null, so the two cases can be told apart.
  EXPECT_EQ(run_task(cmd, "verify", {{"id", "game"}, {"repair", false}})["damaged"], Json::array());

  Json removed = run_task(cmd, "uninstall", {{"id", "game"}});
  EXPECT_EQ(removed, Json::parse(R"({"game":"game","kind":"uninstalling","progress":null,"done":true,)"
                                 R"("error":null,"damaged":null})"));
  EXPECT_FALSE(fs::exists(games() / "game/bin/game"));
  EXPECT_TRUE(local_of_game(cmd)["installed"].is_null());
  // Zero is what main returns once input has ended and the driver is idle; bad options give 2 and
  // a failed start gives 1.
  EXPECT_EQ(cmd.finish(), 0);
}

// An update whose commit stops on a file it cannot replace, and an
// uninstall that stops on one it cannot remove: each time the library says
// what keeps the game from being played in play's own words, play refuses
// with them, and the step they name finishes the work.
TEST_F(KelCmdRoad, AStoppedCommitAndAStoppedUninstallAreShownRefusedAndFinished) {
  KelCmdProcess cmd = driver();
  sign_in(cmd);
  EXPECT_TRUE(run_task(cmd, "install", {{"id", "game"}})["error"].is_null());
  EXPECT_EQ(ok(cmd.call("save_game_settings", {{"id", "game"}, {"settings", {{"channel", "beta"}}}})), nullptr);

  const fs::path folder = games() / "game";
  // Optional, so that the hold can be dropped with reset and taken again later. File permissions
  // would not do, since they do not stop root, while an immutable file cannot be replaced or
  // removed even by root.
  std::optional<kel::test_support::ImmutableFile> held(folder / "data/a.bin");
  if (!held->made()) GTEST_SKIP() << "no immutable files here (needs root and ext4, XFS or btrfs)";
  Json stopped = run_task(cmd, "install", {{"id", "game"}});
  EXPECT_EQ(stopped["error"]["message"], "replace " + (folder / "data/a.bin").string() + ": Operation not permitted (os error 1)");
  // The commit stopped halfway: the program is already from release 2 while data/a.bin could not
  // be replaced. This mixture is why the game has to be blocked.
  EXPECT_EQ(read_file(folder / "bin/game"), "program 2.0");
  const Json unfinished_install = Json::parse(
      R"({"code":"install_unfinished","message":"the last install or update did not finish; repair or update the game to complete it"})");
  Json local = local_of_game(cmd);
  EXPECT_EQ(local["blocked"], unfinished_install);
  // The record names release 2 although the files are not all in place, so "installed" alone does
  // not mean that the game can be played; "blocked" has to be read with it.
  EXPECT_EQ(local["installed"], Json::parse(R"({"release_id":2,"version":"2.0","size":300016})"));
  EXPECT_EQ(err(cmd.call("play", {{"id", "game"}})), unfinished_install);
  // A plain check is refused just as play is. Of the two forms of verify, only the one with repair
  // true is let through in this state.
  EXPECT_EQ(run_task(cmd, "verify", {{"id", "game"}, {"repair", false}})["error"], unfinished_install);

  // The hold must go before the repair, which has to replace the very file that stopped the
  // update.
  held.reset();
  Json repaired = run_task(cmd, "verify", {{"id", "game"}, {"repair", true}});
  EXPECT_TRUE(repaired["error"].is_null()) << repaired.dump();
  EXPECT_EQ(read_file(folder / "data/a.bin"), filler(300000, 'b'));
  local = local_of_game(cmd);
  EXPECT_TRUE(local["blocked"].is_null());
  EXPECT_EQ(local["installed"]["release_id"], 2);

  // Held again by path after the repair, so that this time the uninstall is what meets a file it
  // cannot remove.
  held.emplace(folder / "data/a.bin");
  Json removal = run_task(cmd, "uninstall", {{"id", "game"}});
  EXPECT_EQ(removal["error"]["message"], "remove " + (folder / "data/a.bin").string() + ": Operation not permitted (os error 1)");
  const Json unfinished_uninstall = Json::parse(
      R"({"code":"uninstall_unfinished","message":"the last uninstall did not finish; uninstall the game again to complete it"})");
  local = local_of_game(cmd);
  EXPECT_EQ(local["blocked"], unfinished_uninstall);
  // Unlike the stopped update, a stopped uninstall no longer counts as installed, yet the game
  // stays blocked because files remain.
  EXPECT_TRUE(local["installed"].is_null());
  EXPECT_EQ(err(cmd.call("play", {{"id", "game"}})), unfinished_uninstall);
  // Even repair true is refused here, in contrast to the unfinished install above; running
  // uninstall again is the way out.
  EXPECT_EQ(run_task(cmd, "verify", {{"id", "game"}, {"repair", true}})["error"], unfinished_uninstall);

  held.reset();
  EXPECT_TRUE(run_task(cmd, "uninstall", {{"id", "game"}})["error"].is_null());
  local = local_of_game(cmd);
  EXPECT_TRUE(local["blocked"].is_null());
  EXPECT_TRUE(local["installed"].is_null());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(cmd.finish(), 0);
}

TEST_F(KelCmdRoad, BusyWhileDownloadingThenCancelAndInstallAgain) {
  KelCmdProcess cmd = driver();
  sign_in(cmd);
  // Added before the install starts, so that its content request is certain to meet the stall and
  // the task is still running for all the checks below.
  ASSERT_TRUE(server->add_fault({{"kind", "stall"}, {"match", "/content/"}, {"bytes", 1000}, {"ms", 0}}));
  EXPECT_EQ(ok(cmd.call("install", {{"id", "game"}})), nullptr);
  ASSERT_TRUE(cmd.wait_event([](const Json& e) { return e["payload"]["progress"]["stage"] == "planning"; }));
  // The content answer stalls after 1000 bytes until the faults are cleared.
  ASSERT_TRUE(eventually([&] { return requests_to("/content/") > 0; }));

  // While the download waits, the other commands answer at once.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ok(cmd.call("app_info"))["user"]["username"], "tester");
  EXPECT_EQ(local_of_game(cmd)["task"], "installing");
  // A generous bound: it is there to catch commands that wait behind the stalled download, not to
  // measure speed, so a slow machine does not fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));

  // The message names the task that is running, not the one asked for, so install, verify and
  // uninstall all get the same refusal.
  const Json busy = Json::parse(R"({"code":"busy","message":"already installing"})");
  EXPECT_EQ(err(cmd.call("install", {{"id", "game"}})), busy);
  EXPECT_EQ(err(cmd.call("verify", {{"id", "game"}, {"repair", false}})), busy);
  EXPECT_EQ(err(cmd.call("uninstall", {{"id", "game"}})), busy);
  EXPECT_EQ(err(cmd.call("save_game_settings", {{"id", "game"}, {"settings", {{"install_dir", "/elsewhere"}}}})),
            Json::parse(R"({"code":"busy","message":"wait for the current task to finish before moving the install"})"));
  // Only a move of the install folder has to wait for the task; other settings can be saved while
  // it runs.
  EXPECT_EQ(ok(cmd.call("save_game_settings", {{"id", "game"}, {"settings", {{"args", "-fast"}}}})), nullptr);

  // Cleared before the cancel is sent, so that the event with done true found below is the end of
  // this task.
  cmd.clear_events();
  EXPECT_EQ(ok(cmd.call("cancel", {{"id", "game"}})), nullptr);
  auto cancelled = cmd.wait_event([](const Json& e) { return e["payload"]["done"] == true; });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["payload"]["error"], Json::parse(R"({"code":"cancelled","message":"cancelled"})"));
  EXPECT_EQ(ok(cmd.call("cancel", {{"id", "game"}})), nullptr) << "no task: nothing happens";

  // Has to come before the new install, which would otherwise stall on the same fault and never
  // send its final event.
  ASSERT_TRUE(server->clear_faults());
  EXPECT_TRUE(run_task(cmd, "install", {{"id", "game"}})["error"].is_null());
  // The whole content is compared, so a piece left by the cancelled download, which got no further
  // than 1000 bytes of an answer, cannot pass as the file.
  EXPECT_EQ(read_file(games() / "game/data/a.bin"), filler(300000, 'a'));
  EXPECT_EQ(cmd.finish(), 0);
}

TEST_F(KelCmdRoad, InstallFoldersFollowTheSettings) {
  KelCmdProcess cmd = driver();
  sign_in(cmd);
  // The space in the name also checks that paths are carried whole. A folder of the game's own is
  // used as it is, so the program lands in "own folder/bin/game" with no subfolder for the id.
  const fs::path own = temp / "own folder";
  EXPECT_EQ(ok(cmd.call("save_game_settings", {{"id", "game"}, {"settings", {{"install_dir", own.string()}}}})),
            nullptr);
  EXPECT_EQ(local_of_game(cmd)["install_dir"], own.string());
  EXPECT_TRUE(run_task(cmd, "install", {{"id", "game"}})["error"].is_null());
  EXPECT_EQ(read_file(own / "bin/game"), "program 1.0");
  EXPECT_FALSE(fs::exists(games() / "game"));
  Json stored = Json::parse(read_file(temp / "xdg/config/kel/settings.json"));
  EXPECT_EQ(stored["games"]["game"]["install_dir"], own.string());

  // A new root moves games without a folder of their own; files under the
  // old root stay where they are.
  EXPECT_EQ(ok(cmd.call("save_game_settings", {{"id", "game"}, {"settings", Json::object()}})), nullptr);
  EXPECT_EQ(ok(cmd.call("set_install_root", {{"path", (temp / "root2").string()}})), nullptr);
  Json local = local_of_game(cmd);
  // Under a root the game's id is appended, giving "root2/game", unlike the folder of its own,
  // which was taken unchanged.
  EXPECT_EQ(local["install_dir"], (temp / "root2/game").string());
  // Whether a game is installed is judged for its current folder. The files in "own folder" no
  // longer count once the settings point elsewhere.
  EXPECT_TRUE(local["installed"].is_null());
  EXPECT_EQ(ok(cmd.call("app_info"))["install_root"], (temp / "root2").string());

  // An empty root is stored, but no task runs in a folder made from it.
  EXPECT_EQ(ok(cmd.call("set_install_root", {{"path", ""}})), nullptr);
  EXPECT_EQ(err(cmd.call("install", {{"id", "game"}})),
            Json::parse(R"({"code":"io","message":"the install folder setting is empty; choose a folder for games"})"));
  // The refusal comes before a task is registered, so none is left behind to make later commands
  // answer busy.
  EXPECT_EQ(local_of_game(cmd)["task"], nullptr);
  EXPECT_EQ(cmd.finish(), 0);
}

TEST_F(KelCmdRoad, GameDetailAndOneMediaRequestForTwoCalls) {
  KelCmdProcess cmd = driver();
  sign_in(cmd);
  Json detail = ok(cmd.call("game_detail", {{"id", "game"}}));
  EXPECT_EQ(detail["game"]["id"], "game");
  EXPECT_EQ(detail["local"]["target_release"], 1);
  ASSERT_EQ(detail["achievements"].size(), 1u);
  // The media command takes the value that game_detail gives for the icon, not the name "icon.svg"
  // used in the catalogue.
  std::string icon = detail["achievements"][0]["icon"];

  // Starts the count at zero, so that the requests of signing in and of game_detail cannot disturb
  // the exact numbers below.
  ASSERT_TRUE(server->clear_log());
  const std::string url = "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=";
  EXPECT_EQ(ok(cmd.call("media", {{"sha", icon}})), url);
  EXPECT_EQ(ok(cmd.call("media", {{"sha", icon}})), url);
  EXPECT_EQ(requests_to("/api/v1/media/"), 1u);

  // A failure is not kept: the next call asks again. Media refusals carry
  // no error body of the server's.
  const Json missing = Json::parse(R"({"code":"","message":"server answered 404"})");
  EXPECT_EQ(err(cmd.call("media", {{"sha", "0000"}})), missing);
  EXPECT_EQ(err(cmd.call("media", {{"sha", "0000"}})), missing);
  // The log was not cleared in between: one request for the icon plus one for each of the two
  // failed calls makes 3.
  EXPECT_EQ(requests_to("/api/v1/media/"), 3u);
  EXPECT_EQ(err(cmd.call("game_detail", {{"id", "nope"}})),
            Json::parse(R"({"code":"not_found","message":"no such game"})"));
  EXPECT_EQ(cmd.finish(), 0);
}

TEST_F(KelCmdRoad, SignInOutlivesARestartUntilLogout) {
  {
    // The block ends the first driver before the next one starts, so the second can know the user
    // only from what was stored on disk.
    KelCmdProcess cmd = driver();
    EXPECT_TRUE(ok(cmd.call("app_info"))["user"].is_null());
    sign_in(cmd);
    EXPECT_EQ(cmd.finish(), 0);
  }
  Json stored = Json::parse(read_file(temp / "xdg/config/kel/session.json"));
  EXPECT_EQ(stored["server"], server->base_url());
  // Only the prefix is compared, as the rest of the stored text depends on the token.
  EXPECT_TRUE(stored["token"].get<std::string>().starts_with("kel-protected:v1:")) << "never in the clear";
  {
    KelCmdProcess cmd = driver();
    EXPECT_EQ(ok(cmd.call("app_info"))["user"]["username"], "tester");
    EXPECT_EQ(ok(cmd.call("library")).size(), 1u) << "the stored token signs the requests";
    EXPECT_EQ(ok(cmd.call("logout")), nullptr);
    EXPECT_TRUE(ok(cmd.call("app_info"))["user"].is_null());
    EXPECT_EQ(err(cmd.call("library")), Json::parse(R"({"code":"unauthorized","message":"not signed in"})"));
    EXPECT_EQ(ok(cmd.call("logout")), nullptr) << "a second logout answers null too";
    EXPECT_EQ(cmd.finish(), 0);
  }
  EXPECT_FALSE(fs::exists(temp / "xdg/config/kel/session.json"));
  {
    // A third start checks that the logout lasts beyond the process that made it, not just that
    // the file is gone.
    KelCmdProcess cmd = driver();
    EXPECT_TRUE(ok(cmd.call("app_info"))["user"].is_null());
    EXPECT_EQ(cmd.finish(), 0);
  }
}

TEST_F(KelCmdRoad, InvitePreviewAndRedeemSignIn) {
  KelCmdProcess cmd = driver();
  // The preview accepts the code with stray characters around it and does not use it up: the
  // redeem with the exact code still succeeds afterwards.
  EXPECT_EQ(ok(cmd.call("invite_preview", {{"code", " JOIN-1 !"}})),
            Json::parse(R"({"valid":true,"reset":false,"games":["Test Game"]})"));
  EXPECT_EQ(err(cmd.call("redeem", {{"code", " JOIN-1 !"},
                                    {"username", "newbie"},
                                    {"password", "pw"},
                                    {"displayName", "New Bie"}}))["code"],
            "invalid_code")
      << "redeem sends the code as it came";
  Json user = ok(cmd.call("redeem", {{"code", "JOIN-1"}, {"username", "newbie"}, {"password", "pw"},
                                     {"displayName", "New Bie"}}));
  EXPECT_EQ(user["username"], "newbie");
  EXPECT_EQ(user["display_name"], "New Bie");
  // No login is sent in this test. Redeeming alone signs the new user in, and app_info must report
  // the very object that redeem returned.
  EXPECT_EQ(ok(cmd.call("app_info"))["user"], user);
  EXPECT_EQ(cmd.finish(), 0);
}

TEST_F(KelCmdRoad, ASignInThatCannotBeStoredChangesNothing) {
  // The data folder is a file: no key for the token can be made, and the
  // token is not written in the clear instead.
  write_file(temp / "xdg/data/kel", "not a folder");
  KelCmdProcess cmd = driver();
  Json refused = err(cmd.call("login", {{"username", "tester"}, {"password", "secret"}}));
  EXPECT_EQ(refused["code"], "io") << refused.dump();
  EXPECT_TRUE(ok(cmd.call("app_info"))["user"].is_null());
  EXPECT_EQ(err(cmd.call("library"))["code"], "unauthorized") << "the token was not kept";
  EXPECT_FALSE(fs::exists(temp / "xdg/config/kel/session.json"));
  EXPECT_EQ(cmd.finish(), 0);
}

TEST_F(KelCmdRoad, TheShellRejectsBeforeAnyBodyRuns) {
  KelCmdProcess cmd = driver();
  // Drops what was logged before, so that the zero expected below speaks for the calls of this
  // test.
  ASSERT_TRUE(server->clear_log());
  // Refusals made before a command runs are plain strings, while those from a command itself are
  // objects with a code and a message. Names are matched by exact case.
  EXPECT_EQ(err(cmd.call("App_info")), "command App_info not found");
  EXPECT_EQ(err(cmd.call("verify", {{"id", "game"}})), "command verify missing required key repair");
  EXPECT_EQ(err(cmd.call("verify", {{"id", "game"}, {"repair", "yes"}})),
            "invalid args `repair` for command `verify`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(err(cmd.call("install", {{"id", 5}})),
            "invalid args `id` for command `install`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(err(cmd.call("login", {{"username", "tester"}})), "command login missing required key password");
  EXPECT_EQ(requests_to("/api/"), 0u) << "nothing was asked of the server";
  EXPECT_EQ(ok(cmd.call("app_info"))["version"], "0.1.0");

  // Signed out: the library request's refusal, and no task.
  EXPECT_EQ(err(cmd.call("install", {{"id", "game"}})),
            Json::parse(R"({"code":"unauthorized","message":"not signed in"})"));
  sign_in(cmd);
  // An argument the command does not know is ignored, while a missing or mistyped one is refused.
  EXPECT_EQ(ok(cmd.call("library", {{"extra", 1}})).size(), 1u);
  EXPECT_EQ(err(cmd.call("install", {{"id", "other"}})),
            Json::parse(R"({"code":"not_found","message":"that game is not in your library"})"));
  EXPECT_EQ(err(cmd.call("open_path", {{"path", (temp / "missing").string()}})),
            Json::parse(R"({"code":"not_found","message":"that folder does not exist yet"})"));
  EXPECT_EQ(err(cmd.call("play", {{"id", 1}})),
            "invalid args `id` for command `play`: invalid type: integer `1`, expected a string");

  // Lines that are not commands get an answer with a null id.
  cmd.write_line("not json");
  // This line and the next can be read as JSON but are not valid commands, so handle_line refuses
  // them with a null id even though they give 7 and 8. With "not json" before them, that makes the
  // three counted below.
  cmd.write_line(R"({"id":7,"args":{}})");
  cmd.write_line(R"({"id":8,"cmd":"app_info","args":[]})");
  cmd.write_line(R"({"id":"text id","cmd":"cancel","args":{"id":"game"}})");
  EXPECT_EQ(cmd.finish(), 0);
  int null_ids = 0;
  bool text_id = false;
  // Answers come in the order they are finished and events may stand between them, so lines are
  // counted and not matched by position. Events have no "id", hence the test with contains first.
  for (const auto& line : cmd.rest()) {
    if (line.contains("id") && line["id"].is_null() && line.contains("err")) ++null_ids;
    if (line.contains("id") && line["id"] == "text id" && line.contains("ok")) text_id = true;
  }
  EXPECT_EQ(null_ids, 3);
  EXPECT_TRUE(text_id);
}

TEST_F(KelCmdRoad, OpenPathStartsTheOpenerWithThePath) {
  fs::path bin = temp / "bin";
  fs::create_directories(bin);
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::create_directories(temp / "a folder");
  // The test's folder comes first so that its xdg-open is the one found; the system folders stay
  // because the script itself needs dirname.
  KelCmdProcess cmd = driver({{"PATH", bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(ok(cmd.call("open_path", {{"path", (temp / "a folder").string()}})), nullptr);
  EXPECT_EQ(cmd.finish(), 0);
  // The opener is a separate process that may still be at work when the driver has ended, so its
  // file is waited for.
  EXPECT_TRUE(eventually([&] { return fs::exists(bin / "opened"); }));
  EXPECT_EQ(read_file(bin / "opened"), (temp / "a folder").string());
}

}  // namespace
