// The task table, the worker's ends, and the folder a task may work in.

#include <gtest/gtest.h>

#include <stdexcept>

#include "play/running_game.hpp"
#include "commands/tasks.hpp"
#include "state/install_folder.hpp"
#include "kel/api/platform.hpp"
#include "kel/install/state.hpp"
#include "kel/testing/failing_volume.hpp"
#include "support/command_harness.hpp"

using namespace kel::launcher;
using kel::test::CommandHarness;

namespace {

// Replaces any earlier entry of the game with a new one. An entry whose flag is false stands for a
// game that was started and has ended, which is not the same as having no entry.
void set_running(App& app, const std::string& game, bool running) {
  app.with_state([&](AppState& s) {
    auto entry = std::make_shared<RunningGame>();
    entry->running = running;
    s.running_games[game] = entry;
  });
}

TEST(TaskTable, RefusesARunningGameBeforeABusyOneAndRegistersOtherwise) {
  CommandHarness h;
  set_running(h.app, "ended", false);
  auto first = begin_task(h.app, "ended", kRepairing);
  ASSERT_TRUE(first.has_value()) << "a game whose last process ended does not refuse";
  EXPECT_FALSE(first->cancel->load());

  // The game is not running, but the task registered above still holds its place. The message
  // names the kind that holds it, repairing, not the verifying that was asked for.
  EXPECT_EQ(begin_task(h.app, "ended", kVerifying).error(), (CommandError{"busy", "already repairing"}));
  // Now both reasons to refuse apply at once, and running is the one reported.
  set_running(h.app, "ended", true);
  EXPECT_EQ(begin_task(h.app, "ended", kVerifying).error(), (CommandError{"running", "close the game first"}));

  auto other = begin_task(h.app, "other", kInstalling);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->cancel, first->cancel) << "every task has its own cancel flag";
  // The two entries are "ended" and "other"; the refused attempts in between added none.
  EXPECT_EQ(h.task_count(), 2u);

  // cancel sets only the named game's flag; an unknown game changes nothing.
  EXPECT_EQ(h.call("cancel", R"({"id":"other"})"), "ok:null");
  EXPECT_EQ(h.call("cancel", R"({"id":"nobody"})"), "ok:null");
  EXPECT_TRUE(other->cancel->load());
  EXPECT_FALSE(first->cancel->load());
}

TEST(TaskTable, RunningRefusesInstallVerifyAndUninstallThroughTheCommands) {
  CommandHarness h;
  set_running(h.app, "demo", true);
  EXPECT_EQ(h.call("verify", R"({"id":"demo","repair":false})"),
            R"(err:{"code":"running","message":"close the game first"})");
  EXPECT_EQ(h.call("uninstall", R"({"id":"demo"})"), R"(err:{"code":"running","message":"close the game first"})");
  // The refusal comes before registration, so neither command leaves an entry that would later
  // answer busy.
  EXPECT_EQ(h.task_count(), 0u);
}

TEST(TaskWorker, AThreadThatCannotBeMadeLeavesNoTaskBehind) {
  CommandHarness h;
  // Holds the whole registration that begin_task hands back, not just a flag: the cancel flag is
  // one member of it and the task's folder another.
  auto cancel = begin_task(h.app, "demo", kVerifying);
  ASSERT_TRUE(cancel.has_value());
  // Takes the place of the thread starter and fails as the system does when it has no thread to
  // give. EAGAIN is 11 on Linux, hence the "os error 11" in the message expected below. The work
  // passed in is dropped without being run.
  auto refused = [](std::function<void()>) -> std::expected<void, std::error_code> {
    return std::unexpected(std::error_code(EAGAIN, std::generic_category()));
  };
  auto started = spawn_task_worker(h.app, "demo", std::string(kVerifying), std::nullopt, *cancel, refused);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            (CommandError{"io", "cannot start the task: Resource temporarily unavailable (os error 11)"}));
  // A failed start has to undo both the registration and the count of app threads. An entry left
  // behind would have no worker to remove it, and the game would answer busy from then on.
  EXPECT_EQ(h.task_count(), 0u);
  EXPECT_EQ(h.app.app_threads(), 0u);
  EXPECT_TRUE(begin_task(h.app, "demo", kVerifying).has_value()) << "the game can take a new task";
}

TEST(TaskWorker, AnExceptionInTheWorkEndsTheTaskWithItsError) {
  CommandHarness h;
  ASSERT_TRUE(begin_task(h.app, "demo", kInstalling).has_value());
  // Called directly, without a worker thread, so the entry is gone and the final event is sent by
  // the time it returns and no wait is needed. The exception's text ends up in the event's error
  // message.
  run_task_guarded(h.app, "demo", "installing", []() -> TaskOutcome { throw std::runtime_error("boom"); });
  EXPECT_EQ(h.task_count(), 0u);
  ASSERT_EQ(h.shell.events().size(), 1u);
  EXPECT_EQ(h.shell.events()[0].second,
            R"({"game":"demo","kind":"installing","progress":null,"done":true,"error":{"code":"install",)"
            R"("message":"the task stopped unexpectedly: boom"},"damaged":null})");
}

// The final events of repair, verify and uninstall, one after the other.
std::vector<std::string> finals_of_repair_verify_uninstall(CommandHarness& h) {
  // The same command serves both kinds: repair true is reported as repairing, repair false as
  // verifying. Waiting after each call matters, since the next one would be refused as busy while
  // the game still has a task.
  for (const char* call : {R"({"id":"demo","repair":true})", R"({"id":"demo","repair":false})"}) {
    EXPECT_EQ(h.call("verify", call), "ok:null");
    h.wait_for_tasks();
  }
  EXPECT_EQ(h.call("uninstall", R"({"id":"demo"})"), "ok:null");
  h.wait_for_tasks();
  std::vector<std::string> finals;
  for (const auto& [name, payload] : h.shell.events()) {
    EXPECT_EQ(name, "task");
    // Progress reports carry "done":false, so this keeps just the closing event of each task, in
    // the order the tasks ran. Callers rely on that order: index 0 is repair, 1 is verify and 2 is
    // uninstall.
    if (payload.find(R"("done":true)") != std::string::npos) finals.push_back(payload);
  }
  EXPECT_EQ(h.task_count(), 0u);
  return finals;
}

TEST(TaskWorker, RepairWithoutStateFailsAndVerifyWithoutStateFindsNothing) {
  CommandHarness h;
  // The folder exists but holds no state file. Repair then has nothing to install from and fails,
  // while verify has nothing to compare and uninstall nothing to object to, so both of those
  // succeed.
  std::filesystem::create_directories(h.temp / "games" / "demo");
  auto finals = finals_of_repair_verify_uninstall(h);
  ASSERT_EQ(finals.size(), 3u);
  EXPECT_EQ(h.shell.events().front().second, finals[0]) << "no progress event before the final one";
  EXPECT_EQ(finals[0], R"({"game":"demo","kind":"repairing","progress":null,"done":true,"error":{"code":"install",)"
                       R"("message":"the server sent a bad manifest: nothing to install"},"damaged":null})");
  // An empty list means that the check ran and found no damage; null, as in the other two events,
  // means that the task has no list to give.
  EXPECT_EQ(finals[1], R"({"game":"demo","kind":"verifying","progress":null,"done":true,"error":null,"damaged":[]})");
  EXPECT_EQ(finals[2],
            R"({"game":"demo","kind":"uninstalling","progress":null,"done":true,"error":null,"damaged":null})");
}

// A folder that is gone (an unplugged drive) is neither clean nor a bad
// manifest: repair and verify say that no game was found there.
TEST(TaskWorker, RepairAndVerifyOfAFolderThatIsGoneSaySoWithItsPath) {
  CommandHarness h;
  auto finals = finals_of_repair_verify_uninstall(h);
  ASSERT_EQ(finals.size(), 3u);
  const std::string error = R"("error":{"code":"install","message":"no installed game was found at )" +
                            (h.temp / "games" / "demo").string() + R"("},"damaged":null})";
  EXPECT_EQ(finals[0], R"({"game":"demo","kind":"repairing","progress":null,"done":true,)" + error);
  EXPECT_EQ(finals[1], R"({"game":"demo","kind":"verifying","progress":null,"done":true,)" + error);
  // Uninstall is the exception: a folder that is already gone is the result it was asked for, so
  // it ends without an error.
  EXPECT_EQ(finals[2],
            R"({"game":"demo","kind":"uninstalling","progress":null,"done":true,"error":null,"damaged":null})");
}

// An install on a volume that fails every call cannot be read: repair,
// verify and uninstall end with the system's text, not with "clean", "bad
// manifest" or a removal that found nothing.
TEST(TaskWorker, AnInstallThatCannotBeReadEndsEveryTaskWithTheSystemsText) {
  KEL_MOUNT_FAILING_OR_SKIP(volume);
  CommandHarness h;
  h.app.with_state([&](AppState& s) { s.settings.install_root = volume.root(); });
  // The state file has to be written while the volume still works; only then does fail() turn the
  // calls on it into errors. Without the file, the tasks could end as they do for an empty folder.
  ASSERT_TRUE(kel::install::write_state_file(
      kel::install::state_path(volume.root() / "demo"),
      kel::install::InstallState{"demo", 1, "1.0", kel::kThisPlatform, "demo", {}, {}}));
  ASSERT_TRUE(volume.fail());
  auto finals = finals_of_repair_verify_uninstall(h);
  // The volume must answer again before the last check of this test, which looks for the state
  // file on it.
  ASSERT_TRUE(volume.pass());
  ASSERT_EQ(finals.size(), 3u);
  for (const auto& payload : finals) {
    EXPECT_NE(payload.find(R"("error":{"code":"install","message":")"), std::string::npos) << payload;
    // This is the system's text for EIO. Only the start of the error and this part are compared,
    // so the wording around it may differ between the three tasks.
    EXPECT_NE(payload.find("Input/output error"), std::string::npos) << payload;
  }
  // The uninstall that failed must not have removed the record of the install.
  EXPECT_TRUE(std::filesystem::exists(kel::install::state_path(volume.root() / "demo")));
}

TEST(TaskFolder, NoTaskRunsInAFolderThatIsNotAFullPath) {
  struct Case {
    const char* what;
    std::filesystem::path root;
    std::optional<std::filesystem::path> own;
    const char* game;
    // The expected error message; no value means that the folder is accepted.
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"absolute root", "/srv/games", std::nullopt, "demo", std::nullopt},
      {"own absolute folder under an empty root", "", "/srv/own", "demo", std::nullopt},
      {"empty root", "", std::nullopt, "demo", "the install folder setting is empty; choose a folder for games"},
      {"relative root", "games", std::nullopt, "demo",
       "the install folder setting \"games\" is not a full path; choose a full folder path for games"},
      {"relative own folder", "/srv/games", "mine", "demo",
       "the game's install folder \"mine\" is not a full path; choose a full folder path in the game's settings"},
  };
  for (const auto& c : cases) {
    Settings settings{c.root, 6, {}};
    // A game's own folder takes the place of the root. That is why the second case passes although
    // its root is empty, and the last one fails although its root is a full path.
    if (c.own) settings.games["demo"].install_dir = *c.own;
    auto dir = checked_install_dir(settings, c.game);
    if (!c.refusal) {
      EXPECT_TRUE(dir.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(dir.has_value()) << c.what;
    EXPECT_EQ(dir.error(), (CommandError{"io", *c.refusal})) << c.what;
  }
  // A full path as root is not enough: under /srv/games the id ".." would lead to /srv, outside
  // the folder for games. Only the code is compared here, not the message.
  auto bad_id = checked_install_dir(Settings{"/srv/games", 6, {}}, "..");
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().code, "io");

  // Through the commands: the empty root is stored, and then refused by every task.
  CommandHarness h;
  EXPECT_EQ(h.call("set_install_root", R"({"path":""})"), "ok:null");
  EXPECT_EQ(h.app.with_state([](AppState& s) { return s.settings.install_root; }), std::filesystem::path());
  const std::string refusal =
      R"(err:{"code":"io","message":"the install folder setting is empty; choose a folder for games"})";
  EXPECT_EQ(h.call("verify", R"({"id":"demo","repair":true})"), refusal);
  EXPECT_EQ(h.call("uninstall", R"({"id":"demo"})"), refusal);
  EXPECT_EQ(h.task_count(), 0u);
}

TEST(TaskFolder, ARunningGameOrATaskIsAnsweredBeforeTheFolder) {
  CommandHarness h;
  // A relative root is stored without complaint but would be refused by the folder check. Getting
  // "running" and "busy" below therefore shows that those two are decided first.
  ASSERT_EQ(h.call("set_install_root", R"({"path":"games"})"), "ok:null");
  set_running(h.app, "demo", true);
  const std::string running = R"(err:{"code":"running","message":"close the game first"})";
  EXPECT_EQ(h.call("verify", R"({"id":"demo","repair":true})"), running);
  EXPECT_EQ(h.call("uninstall", R"({"id":"demo"})"), running);
  EXPECT_EQ(begin_task(h.app, "demo", kInstalling).error(), (CommandError{"running", "close the game first"}));

  set_running(h.app, "demo", false);
  // The entry goes into the table by hand, with no worker behind it, so it stays there for all the
  // checks that follow.
  h.app.with_state([](AppState& s) {
    s.tasks["demo"] = TaskEntry{std::string(kInstalling), std::make_shared<std::atomic<bool>>(false)};
  });
  const std::string busy = R"(err:{"code":"busy","message":"already installing"})";
  EXPECT_EQ(h.call("verify", R"({"id":"demo","repair":false})"), busy);
  EXPECT_EQ(h.call("uninstall", R"({"id":"demo"})"), busy);
  EXPECT_EQ(begin_task(h.app, "demo", kInstalling).error(), (CommandError{"busy", "already installing"}));
  // Still the one entry made by hand: the refused calls neither added to it nor removed it.
  EXPECT_EQ(h.task_count(), 1u);
}

TEST(TaskWorker, WorksInTheFolderFoundWhenTheTaskWasRegistered) {
  CommandHarness h;
  const auto folder = h.temp / "games" / "demo";
  ASSERT_TRUE(kel::install::write_state_file(kel::install::state_path(folder),
                                    kel::install::InstallState{"demo", 1, "1.0", kel::kThisPlatform, "demo", {}, {}}));
  // Registering settles the folder from the settings of this moment and returns it as root, next
  // to the cancel flag.
  auto task = begin_task(h.app, "demo", kUninstalling);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->root, folder);
  // The root changes between the registration and the worker's start: the
  // worker keeps the folder it was handed.
  h.app.with_state([&](AppState& s) { s.settings.install_root = h.temp / "elsewhere"; });
  ASSERT_TRUE(spawn_task_worker(h.app, "demo", std::string(kUninstalling), std::nullopt, std::move(*task)));
  h.wait_for_tasks();
  // Had the worker read the setting again, it would have looked under "elsewhere" and left this
  // folder standing.
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the registered folder was uninstalled";
  auto events = h.shell.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().second,
            R"({"game":"demo","kind":"uninstalling","progress":null,"done":true,"error":null,"damaged":null})");
}

TEST(SaveGameSettings, OnlyAMoveOfTheInstallIsRefusedWhileATaskRuns) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // the install_dir stored before
    const char* next;                   // install_dir argument (JSON)
    bool refused;
  };
  // Paths are compared by meaning, not by spelling. The JSON string in the third case decodes to
  // \g\\demo, which still equals /g/demo once backslashes count as separators and repeated ones as
  // one. Case is kept, so Demo is another folder, and setting or clearing the folder counts as a
  // move too.
  const Case cases[] = {
      {"both absent", std::nullopt, "null", false},
      {"trailing separator", "/g/demo", R"("/g/demo/")", false},
      {"backslashes and repeated separators", "/g/demo", R"("\\g\\\\demo")", false},
      {"a dot in the middle", "/g/demo", R"("/g/./demo")", false},
      {"letter case counts", "/g/demo", R"("/g/Demo")", true},
      {"set where none was", std::nullopt, R"("/g/demo")", true},
      {"cleared", "/g/demo", "null", true},
  };
  for (const auto& c : cases) {
    // A new harness for each case, because the checks on settings.json would otherwise see a file
    // saved by an earlier case.
    CommandHarness h;
    h.app.with_state([&](AppState& s) {
      if (c.stored) s.settings.games["demo"].install_dir = *c.stored;
    });
    // No worker is started, so the task stays registered and the game is busy when the settings
    // are saved.
    ASSERT_TRUE(begin_task(h.app, "demo", kInstalling).has_value());
    std::string answer =
        h.call("save_game_settings", std::string(R"({"id":"demo","settings":{"channel":"beta","install_dir":)") +
                                         c.next + "}}");
    if (c.refused) {
      EXPECT_EQ(answer,
                R"(err:{"code":"busy","message":"wait for the current task to finish before moving the install"})")
          << c.what;
      // A refusal covers the whole request: the harmless channel change sent along with the move
      // is not written to disk either.
      EXPECT_FALSE(std::filesystem::exists(h.temp / "config/settings.json")) << c.what;
    } else {
      EXPECT_EQ(answer, "ok:null") << c.what;
      EXPECT_EQ(h.app.with_state([](AppState& s) { return s.settings.games["demo"].channel; }), "beta") << c.what;
      EXPECT_TRUE(std::filesystem::exists(h.temp / "config/settings.json")) << c.what;
    }
  }
}

}  // namespace
