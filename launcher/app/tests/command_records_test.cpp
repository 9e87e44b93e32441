// The JSON that the command layer writes for the front end, and the mapping
// of server, file-system and engine errors into command errors.

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "commands/app_info.hpp"
#include "runtime/records.hpp"
#include "commands/tasks.hpp"
#include "kel/install/lock.hpp"

using namespace kel::launcher;
using kel::ApiError;
using kel::install::InstallError;
using kel::install::Progress;

namespace {

// One row of the table. The value is built when the loop calls `write`, not when the table is
// made; a null `json` marks a row whose text is checked in parts instead of as a whole.
struct WriteCase {
  const char* what;
  std::function<kel::json::Value()> write;
  const char* json;
};

TEST(CommandRecords, AreCompactWithEveryKeyInOrder) {
  // Only the folder is set, so this state shows how the absent parts are written: optional ones as
  // null, the arguments as an empty string and the variables as an empty list.
  LocalState bare;
  bare.install_dir = "/games/empty";
  LocalState full;
  full.install_dir = "/g/demo";
  full.installed = InstalledInfo{2, "1.1", 4096};
  // The variables are written as a list of two-element lists, [["A","1"]], not as an object, and
  // the folder as a plain string.
  full.settings = GameSettings{"beta", "-w", {{"A", "1"}}, std::filesystem::path("/g/demo")};
  full.channel = "beta";
  full.target_release = 2;
  full.target_version = "1.1";
  full.task = "verifying";
  full.running = true;
  full.blocked = CommandError{"install_unfinished", "the last install or update did not finish"};
  // The two unset optionals here, one in the channel and one after the playtime, leave no key in
  // the expected JSON. That differs from the local state, whose unset parts are written as null.
  kel::LibraryGame game{"demo", "Demo", "", {{"stable", std::nullopt}}, 60, std::nullopt, 1, 3};

  // The expected texts are compared character by character, so key order and the lack of spaces
  // are part of the contract. The exit code row keeps the 32 bits and reads them as signed:
  // 0xC0000005 is 3221225477, less 2^32 gives -1073741819.
  const WriteCase cases[] = {
      {"error", [] { return write_command_error({"busy", "already installing"}); },
       R"({"code":"busy","message":"already installing"})"},
      {"progress event",
       [] {
         // The four numbers become done, total, files_done and files_total, in that order. The
         // "done" inside the progress is an amount; the event's own "done" is a flag that says
         // whether the task has ended.
         return write_task_event({"demo", "installing", Progress{Progress::Downloading{5, 10, 1, 2}}, false,
                                  std::nullopt, std::nullopt});
       },
       R"({"game":"demo","kind":"installing","progress":{"stage":"downloading","done":5,"total":10,"files_done":1,)"
       R"("files_total":2},"done":false,"error":null,"damaged":null})"},
      {"planning event",
       [] {
         // A stage without data writes its name alone, with no empty or null fields beside it.
         return write_task_event({"g", "repairing", Progress{Progress::Planning{}}, false, std::nullopt, std::nullopt});
       },
       R"({"game":"g","kind":"repairing","progress":{"stage":"planning"},"done":false,"error":null,"damaged":null})"},
      {"done stage",
       [] {
         // Reaching the "done" stage does not end the task for the front end: the event's flag is
         // still false here, and a reader has to go by the flag.
         return write_task_event({"g", "installing", Progress{Progress::Done{"1.0"}}, false, std::nullopt,
                                  std::nullopt});
       },
       R"({"game":"g","kind":"installing","progress":{"stage":"done","version":"1.0"},"done":false,"error":null,)"
       R"("damaged":null})"},
      {"final verify",
       [] {
         // A final event carries no progress. The damaged files come as a list while the error
         // stays null, so damage found by a check is a result and not a failure.
         return write_task_event({"g", "verifying", std::nullopt, true, std::nullopt,
                                  std::vector<std::string>{"bin/a", "b"}});
       },
       R"({"game":"g","kind":"verifying","progress":null,"done":true,"error":null,"damaged":["bin/a","b"]})"},
      {"final failure",
       [] {
         // A cancelled task ends like a failed one, with an error whose code is "cancelled"; the
         // damaged list is null, which is distinct from an empty list.
         return write_task_event(
             {"g", "installing", std::nullopt, true, CommandError{"cancelled", "cancelled"}, std::nullopt});
       },
       R"({"game":"g","kind":"installing","progress":null,"done":true,"error":{"code":"cancelled",)"
       R"("message":"cancelled"},"damaged":null})"},
      {"game event exit code above 2^31",
       [] { return write_game_event({"g", false, static_cast<std::int32_t>(0xC0000005u), std::nullopt}); },
       R"({"game":"g","running":false,"exit_code":-1073741819,"error":null})"},
      {"game event started", [] { return write_game_event({"g", true, std::nullopt, std::nullopt}); },
       R"({"game":"g","running":true,"exit_code":null,"error":null})"},
      {"local state, nothing known", [&] { return write_local_state(bare); },
       R"({"install_dir":"/games/empty","installed":null,"settings":{"channel":null,"args":"","env":[],)"
       R"("install_dir":null},"channel":null,"target_release":null,"target_version":null,"task":null,)"
       R"("running":false,"blocked":null})"},
      {"local state, everything known", [&] { return write_local_state(full); },
       R"({"install_dir":"/g/demo","installed":{"release_id":2,"version":"1.1","size":4096},"settings":)"
       R"({"channel":"beta","args":"-w","env":[["A","1"]],"install_dir":"/g/demo"},"channel":"beta",)"
       R"("target_release":2,"target_version":"1.1","task":"verifying","running":true,)"
       R"("blocked":{"code":"install_unfinished","message":"the last install or update did not finish"}})"},
      {"library entry is flat", [&] { return write_library_entry(game, bare); },
       R"({"id":"demo","title":"Demo","description":"","channels":[{"name":"stable"}],"playtime_seconds":60,)"
       R"("achievements_unlocked":1,"achievements_total":3,"local":{"install_dir":"/games/empty",)"
       R"("installed":null,"settings":{"channel":null,"args":"","env":[],"install_dir":null},"channel":null,)"
       R"("target_release":null,"target_version":null,"task":null,"running":false,"blocked":null}})"},
      {"game detail view",
       [&] {
         // The unset optionals of an achievement are written as null, unlike those of the library
         // game above, whose keys are left out.
         kel::Achievement a{"a1", "First", "", true, std::nullopt, std::nullopt, 0, std::nullopt};
         return write_game_detail_view({game, {a}, bare});
       },
       nullptr},
      {"update info", [] { return write_update_info({"0.2.0", "notes", 123, false}); },
       R"({"version":"0.2.0","notes":"notes","size":123,"managed":false})"},
      {"app info signed out",
       [] { return kel::json::to_value(AppInfo{"0.1.0", "/games", "linux-x64", std::nullopt}); },
       R"({"version":"0.1.0","install_root":"/games","platform":"linux-x64","user":null})"},
  };
  for (const auto& c : cases) {
    std::string written = kel::json::write_compact(c.write());
    if (c.json != nullptr) {
      EXPECT_EQ(written, c.json) << c.what;
    } else {
      // In this view the game sits under its own "game" key, where the library entry puts the
      // game's keys at the top level. The second check covers the whole achievement and the start
      // of "local" right after it, which fixes the order of the parts.
      EXPECT_TRUE(written.starts_with(R"({"game":{"id":"demo",)")) << written;
      EXPECT_NE(written.find(R"("achievements":[{"id":"a1","name":"First","description":"","hidden":true,)"
                             R"("progress_max":null,"icon":null,"progress":0,"unlocked_at":null}],"local":{)"),
                std::string::npos)
          << written;
    }
  }
}

// The code is what a program can branch on and the message is what a person reads, so both are
// compared.
TEST(CommandRecords, ServerAndEngineErrorsMapToCodesAndTheirTexts) {
  struct Case {
    ApiError error;
    CommandError expected;
  };
  // A server's own code and message pass through unchanged, an empty code included; the HTTP
  // status is not added to either. Network and decode errors get a fixed code and a lead-in before
  // their detail.
  const Case api_cases[] = {
      {{ApiError::Unauthorized{}}, {"unauthorized", "not signed in"}},
      {{ApiError::Server{"invalid_code", "that code is not valid", 404}}, {"invalid_code", "that code is not valid"}},
      {{ApiError::Server{"", "server answered 503", 503}}, {"", "server answered 503"}},
      {{ApiError::Network{"timed out"}}, {"network", "cannot reach the server: timed out"}},
      {{ApiError::Decode{"expected value at line 1 column 1"}},
       {"decode", "unexpected response: expected value at line 1 column 1"}},
  };
  for (const auto& c : api_cases) {
    EXPECT_EQ(command_error_from_api(c.error), c.expected);
    // An API error that reaches the task layer wrapped in an InstallError must give the same
    // result as the bare one, so that a lost sign-in during an install still reads "unauthorized"
    // and not the general "install".
    EXPECT_EQ(command_error_from_task(InstallError::api(c.error)), c.expected);
  }

  // The system's text is followed by the error number, here ENOENT, which is 2.
  EXPECT_EQ(command_error_from_io(std::error_code(ENOENT, std::generic_category())),
            (CommandError{"io", "No such file or directory (os error 2)"}));

  // Most rows fall under the general code "install"; a few causes keep a code of their own.
  // Cancelling gives "cancelled" even when it arrives inside a download error. A full disk
  // reported by the system stays "install", while the space check made with no_space has its own
  // code and amounts. The lock errors travel as I/O errors, so they have to be told apart by their
  // error code: a running game gives "running", a busy folder "install", both without an error
  // number in the text.
  const std::pair<InstallError, CommandError> task_cases[] = {
      {InstallError::cancelled(), {"cancelled", "cancelled"}},
      {InstallError::download(kel::install::DownloadError::cancelled()), {"cancelled", "cancelled"}},
      {InstallError::no_space(12, 3), {"no_space", "not enough disk space: need 12 MiB more, 3 MiB free"}},
      {InstallError::bad_manifest("nothing to install"),
       {"install", "the server sent a bad manifest: nothing to install"}},
      {InstallError::download(kel::install::DownloadError::expired()), {"install", "download link expired"}},
      {InstallError::io(std::error_code(ENOSPC, std::generic_category())),
       {"install", "No space left on device (os error 28)"}},
      {InstallError::other_game("other"), {"install", "other is installed here; pick an empty folder"}},
      {InstallError::io(make_error_code(kel::install::LockErrc::game_running)), {"running", "close the game first"}},
      {InstallError::io(make_error_code(kel::install::LockErrc::busy)),
       {"install", "another launcher is working in this install folder"}},
  };
  for (const auto& [error, expected] : task_cases) EXPECT_EQ(command_error_from_task(error), expected);
}

}  // namespace
