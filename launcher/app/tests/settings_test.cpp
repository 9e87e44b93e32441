/*
 * Checks that launcher settings survive bad files, failed writes and other launchers on the same
 * profile. Loading takes settings.json as a whole: one refused value, or a file that cannot be
 * read, gives the defaults built from the data folder. Saving goes through a temporary file and a
 * rename, moves a readable but unusable file aside as settings.json.bad, and fails if the existing
 * file cannot be read. save_settings writes the value it is given, while save_settings_change
 * applies a function to what the file holds at that moment. Tests that touch the disk build their
 * own Folders, so no files carry over between them.
 */
#include "kel/launcher/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <thread>
#include <vector>

#include "state/atomic_file.hpp"
#include "kel/testing/fifo.hpp"
#include "kel/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kel::launcher;
using kel::test_support::finishes_despite_fifo;
using kel::test_support::make_fifo;
using kel::test_support::read_file;
using kel::test_support::TempDir;
using kel::test_support::write_file;

namespace {

// The order of the members matters: the paths are built from temp, and file from config. None of
// the folders below temp exist until a test or a save creates them.
struct Folders {
  TempDir temp;
  fs::path config = temp / "config" / "kel";
  fs::path data = temp / "data" / "kel";
  fs::path file = config / "settings.json";
  Settings defaults() const { return default_settings(data); }
};

TEST(LoadSettings, MissingFileGivesTheDefaultsAndCreatesNothing) {
  Folders f;
  Settings s = load_settings(f.config, f.data);
  EXPECT_EQ(s.install_root, f.data / "games");
  EXPECT_EQ(s.concurrency, 6u);
  EXPECT_TRUE(s.games.empty());
  // Looks at the parent of the config folder, so a load that made only part of the path would be
  // caught too.
  EXPECT_FALSE(fs::exists(f.temp / "config"));
}

struct BadFile {
  // Becomes the last part of the gtest name, so it must be unique and hold only ASCII letters,
  // digits and underscores.
  const char* name;
  std::string bytes;
};

class UnusableSettings : public ::testing::TestWithParam<BadFile> {};

TEST_P(UnusableSettings, GiveTheDefaultsInFullAndLeaveTheFileAlone) {
  Folders f;
  write_file(f.file, GetParam().bytes);
  // No value is rescued from a refused file: a valid install_root of "/r" beside a bad concurrency
  // is dropped as well.
  EXPECT_EQ(load_settings(f.config, f.data), f.defaults());
  EXPECT_EQ(read_file(f.file), GetParam().bytes);
}

// A valid game entry. In the refused cases it shows that good games are dropped with the rest; in
// ReadsEveryAcceptedForm it must give the value of demo.
const std::string kGame = R"("demo": {"channel": "beta", "args": "-x", "env": [["A", "1"]], "install_dir": "/g"})";

// Concurrency must be written as a plain unsigned integer, so 1e3 is refused although it equals
// 1000. An env entry must be exactly two strings. Null is refused for args, concurrency and games,
// though a game's channel may be null. The array form takes at most three values, so a fourth is
// an error, while unknown members of an object are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableSettings,
    ::testing::Values(
        BadFile{"no_install_root", R"({"concurrency": 2, "games": {)" + kGame + "}}"},
        BadFile{"negative_concurrency", R"({"install_root": "/r", "concurrency": -1, "games": {)" + kGame + "}}"},
        BadFile{"fraction", R"({"install_root": "/r", "concurrency": 1.5})"},
        BadFile{"exponent", R"({"install_root": "/r", "concurrency": 1e3})"},
        BadFile{"string_concurrency", R"({"install_root": "/r", "concurrency": "6"})"},
        BadFile{"null_concurrency", R"({"install_root": "/r", "concurrency": null})"},
        BadFile{"byte_order_mark", "\xEF\xBB\xBF{\"install_root\": \"/r\"}"},
        BadFile{"trailing_text", R"({"install_root": "/r"} x)"},
        BadFile{"two_values", R"({"install_root": "/r"}{})"},
        BadFile{"duplicate_top_key", R"({"install_root": "/r", "install_root": "/s"})"},
        BadFile{"env_pair_of_one", R"({"install_root": "/r", "games": {"g": {"env": [["A"]]}}})"},
        BadFile{"env_pair_of_three", R"({"install_root": "/r", "games": {"g": {"env": [["A", "1", "2"]]}}})"},
        BadFile{"env_value_number", R"({"install_root": "/r", "games": {"g": {"env": [["A", 1]]}}})"},
        BadFile{"null_args", R"({"install_root": "/r", "games": {"g": {"args": null}}})"},
        BadFile{"number_args", R"({"install_root": "/r", "games": {"g": {"args": 3}}})"},
        BadFile{"null_games", R"({"install_root": "/r", "games": null})"},
        BadFile{"duplicate_game_key", R"({"install_root": "/r", "games": {"g": {"args": "", "args": ""}}})"},
        BadFile{"array_too_long", R"(["/r", 4, {}, 1])"},
        BadFile{"empty", ""},
        BadFile{"not_json", "install_root=/r"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LoadSettings, ReadsEveryAcceptedForm) {
  struct Case {
    std::string bytes;
    Settings expected;
  };
  GameSettings demo{"beta", "-x", {{"A", "1"}}, fs::path("/g")};
  // Missing members take their defaults, such as 6 for concurrency, but a written 0 is kept as 0.
  // When a game id appears twice the last entry wins, so "g" ends with args "b"; a member repeated
  // inside one game is refused instead. In the array form the order is install_root, concurrency,
  // games, and within a game channel, args, env, install_dir. The largest concurrency accepted
  // here is 18446744073709551615, which is UINT64_MAX.
  const Case cases[] = {
      {R"({"install_root": "/r"})", {"/r", 6, {}}},
      {R"({"install_root": "/r", "concurrency": 0, "games": {)" + kGame + "}}", {"/r", 0, {{"demo", demo}}}},
      {R"({"x": [1, {"y": null}], "install_root": "/r", "games": {"g": {"z": 1, "channel": null}}})",
       {"/r", 6, {{"g", {}}}}},
      {R"({"install_root": "/r", "games": {"g": {"args": "a"}, "g": {"args": "b"}}})",
       {"/r", 6, {{"g", {std::nullopt, "b", {}, std::nullopt}}}}},
      {R"(["/r", 4])", {"/r", 4, {}}},
      {R"(["/r", 6, {"g": [null, "-y", [["K", "V"]], "/d"]}])",
       {"/r", 6, {{"g", {std::nullopt, "-y", {{"K", "V"}}, fs::path("/d")}}}}},
      {" \t\r\n{\"install_root\": \"/r\", \"concurrency\": 18446744073709551615}\n", {"/r", UINT64_MAX, {}}},
  };
  for (const auto& c : cases) {
    Folders f;
    write_file(f.file, c.bytes);
    EXPECT_EQ(load_settings(f.config, f.data), c.expected) << c.bytes;
  }
}

TEST(LoadSettings, AFolderInPlaceOfTheFileGivesTheDefaults) {
  Folders f;
  // Creates a directory named settings.json, so the path exists but has no text to read.
  fs::create_directories(f.file);
  EXPECT_EQ(load_settings(f.config, f.data), f.defaults());
}

// What a game or another program can put in place of the file: a FIFO with
// no writer, a link to an endless device, a file far too large. Each is a
// file that cannot be read: the defaults, at once, and the file stays.
TEST(LoadSettings, AnOddFileInPlaceOfTheSettingsGivesTheDefaultsAtOnce) {
  Folders f;
  fs::create_directories(f.config);
  ASSERT_TRUE(make_fifo(f.file));
  auto load = [&] { EXPECT_EQ(load_settings(f.config, f.data), f.defaults()); };
  // The comparison runs inside the helper, because a load that waits for a writer would otherwise
  // hang the whole test run.
  ASSERT_TRUE(finishes_despite_fifo(f.file, load));
  EXPECT_TRUE(fs::is_fifo(f.file));

  // create_symlink fails if the name is already taken, so the FIFO has to go first.
  fs::remove(f.file);
  fs::create_symlink("/dev/zero", f.file);
  EXPECT_EQ(load_settings(f.config, f.data), f.defaults());

  // Valid settings padded past the bound with white space.
  fs::remove(f.file);
  // The JSON is 22 bytes long, so with the padding the file is 22 bytes over kMaxOwnFileBytes. The
  // link was removed first because writing through it would go to the device.
  write_file(f.file, R"({"install_root": "/r"})" + std::string(kMaxOwnFileBytes, ' '));
  EXPECT_EQ(load_settings(f.config, f.data), f.defaults());
}

TEST(SaveSettings, WritesThePrettyLayoutByteForByte) {
  Folders f;
  Settings s{"/home/t/.local/share/kel/games", 6, {}};
  // zeta is added before alpha but comes second in the file: games are written in order of their
  // id. The env pairs keep the order given, so PATH stays ahead of a name starting with N.
  s.games["zeta"] = GameSettings{};
  s.games["alpha"] = GameSettings{"beta", "--fast \"x\"", {{"PATH", "/a:/b"}, {"N\u00e9", "\t"}}, fs::path("/g/a")};
  ASSERT_TRUE(save_settings(s, f.config).has_value());
  EXPECT_EQ(read_file(f.file),
            "{\n"
            "  \"install_root\": \"/home/t/.local/share/kel/games\",\n"
            "  \"concurrency\": 6,\n"
            "  \"games\": {\n"
            "    \"alpha\": {\n"
            "      \"channel\": \"beta\",\n"
            "      \"args\": \"--fast \\\"x\\\"\",\n"
            "      \"env\": [\n"
            "        [\n"
            "          \"PATH\",\n"
            "          \"/a:/b\"\n"
            "        ],\n"
            "        [\n"
            "          \"N\u00e9\",\n"
            "          \"\\t\"\n"
            "        ]\n"
            "      ],\n"
            "      \"install_dir\": \"/g/a\"\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"channel\": null,\n"
            "      \"args\": \"\",\n"
            "      \"env\": [],\n"
            "      \"install_dir\": null\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_settings(f.config, f.data), s);

  ASSERT_TRUE(save_settings(Settings{"/r", 2, {}}, f.config).has_value());
  // An empty games map stays on one line as {}, and the file has no newline at the end.
  EXPECT_EQ(read_file(f.file), "{\n  \"install_root\": \"/r\",\n  \"concurrency\": 2,\n  \"games\": {}\n}");
}

TEST(SaveSettings, GoesThroughSettingsTmpAndCreatesTheFolder) {
  Folders f;
  // A folder named like the temporary file makes the write fail before the rename.
  ASSERT_TRUE(save_settings(Settings{"/old", 6, {}}, f.config).has_value());
  fs::create_directories(f.config / "settings.tmp");
  auto failed = save_settings(Settings{"/new", 6, {}}, f.config);
  ASSERT_FALSE(failed.has_value());
  // Error 21 is EISDIR on Linux, which shows that the save tried to open settings.tmp itself for
  // writing.
  EXPECT_NE(failed.error().message.find("(os error 21)"), std::string::npos) << failed.error().message;
  // The failure came before the rename, so the old settings are still complete.
  EXPECT_EQ(load_settings(f.config, f.data).install_root, "/old");
  fs::remove(f.config / "settings.tmp");

  ASSERT_TRUE(save_settings(Settings{"/new", 6, {}}, f.config).has_value());
  EXPECT_FALSE(fs::exists(f.config / "settings.tmp"));
  // The temporary name replaces the .json extension and is not added after it.
  EXPECT_FALSE(fs::exists(f.config / "settings.json.tmp"));
  EXPECT_EQ(load_settings(f.config, f.data).install_root, "/new");
}

TEST(SaveSettings, PathsThatAreNotTextFailAndWriteNothing) {
  Folders f;
  // A Linux path may hold any bytes, but JSON text must be UTF-8. The byte ff never occurs in
  // UTF-8, and c3 starts a two-byte sequence that is cut off here.
  Settings bad_root{fs::path("/r\xff"), 6, {}};
  Settings bad_game{"/r", 6, {{"g", GameSettings{std::nullopt, "", {}, fs::path("/g\xc3")}}}};
  for (const auto& s : {bad_root, bad_game}) {
    auto saved = save_settings(s, f.config);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters");
    // The paths are turned into text before anything is written, so a failure leaves no file
    // behind.
    EXPECT_FALSE(fs::exists(f.file));
  }
  EXPECT_EQ(write_game_settings_compact(bad_game.games["g"]).error().message,
            "path contains invalid UTF-8 characters");
}

TEST(SaveSettings, KeepsAnUnusableFileAsideInsteadOfOverwritingIt) {
  Folders f;
  // This is valid JSON, but the null args makes the settings unusable. Overwriting it would lose
  // the install root that the user typed.
  const std::string hand_edited = R"({"install_root": "/mine", "games": {"g": {"args": null}}})";
  write_file(f.file, hand_edited);
  ASSERT_TRUE(save_settings(Settings{"/new", 6, {}}, f.config).has_value());
  EXPECT_EQ(read_file(f.config / "settings.json.bad"), hand_edited);
  EXPECT_EQ(load_settings(f.config, f.data).install_root, "/new");

  // A usable file is simply replaced.
  fs::remove(f.config / "settings.json.bad");
  ASSERT_TRUE(save_settings(Settings{"/newer", 6, {}}, f.config).has_value());
  EXPECT_FALSE(fs::exists(f.config / "settings.json.bad"));
}

// A settings file that is there but cannot be read (left by a run as root,
// or an odd file) may hold the user's only copy of their settings: a save
// fails with the system's reason and leaves it where it is.
std::string save_as_another_user(const fs::path& config, const SettingsChange& change) {
  // The result is reduced to a string, either "saved" or the error message, so that it can pass
  // through a pipe from another process.
  auto save = [&] {
    auto saved = save_settings_change(Settings{"/mine", 6, {}}, change, config);
    return saved ? std::string("saved") : saved.error().message;
  };
  if (::geteuid() != 0) return save();
  // As root the file's mode does not stop us: the save runs as nobody.
  int pipe_fds[2];
  // The text matches no expected message, so a failure of the setup also fails the calling test.
  if (::pipe(pipe_fds) != 0) return "no pipe";
  // The change of user happens in a child, because a process that gives up root in this way cannot
  // take it back, and the later tests need the original user.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group must change first: once the user is no longer root, setresgid would be refused. If
    // either call fails the child exits without writing, and the parent returns an empty string.
    // _exit skips destructors and exit handlers, so the child does not tear down objects that
    // belong to the parent's test.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    std::string answer = save();
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[256];
  // The read ends with 0 only when every write end is closed, which is why the parent closes its
  // own copy first. The pipe is emptied before waitpid, so the child cannot get stuck on a full
  // pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST(SaveSettings, AFileThatCannotBeReadFailsTheSaveAndStays) {
  const std::string theirs = R"({"install_root": "/theirs", "games": {"g": {"install_dir": "/g"}}})";
  const SettingsChange new_root = [](Settings& s) { s.install_root = "/new"; };
  {
    SCOPED_TRACE("owned by another user, mode 0600");
    Folders f;
    write_file(f.file, theirs);
    ASSERT_EQ(::chmod(f.file.c_str(), 0600), 0);
    // Root owns the file here, so mode 0600 shuts nobody out. The loop opens temp/config/kel,
    // temp/config and temp itself, and stops at the parent of temp.
    if (::geteuid() == 0) {
      // The other user (nobody) may enter the folders and write in the config folder.
      for (fs::path p = f.config; p != f.temp.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
      // With a writable folder, a rename or a new file would succeed, so the unreadable settings
      // file is the only thing that can stop the save.
      ASSERT_EQ(::chmod(f.config.c_str(), 0777), 0);
    } else {
      // Without root there is no second user to switch to, so the owner's own read permission is
      // taken away instead.
      ASSERT_EQ(::chmod(f.file.c_str(), 0), 0);
    }
    EXPECT_EQ(save_as_another_user(f.config, new_root), "Permission denied (os error 13)");
    ::chmod(f.file.c_str(), 0600);
    EXPECT_EQ(read_file(f.file), theirs);
    // Only a file that was read and found unusable is moved aside. One that could not be read may
    // be valid, so it keeps its name.
    EXPECT_FALSE(fs::exists(f.config / "settings.json.bad"));
  }
  {
    SCOPED_TRACE("a FIFO");
    Folders f;
    fs::create_directories(f.config);
    ASSERT_TRUE(make_fifo(f.file));
    // A default std::expected holds a value, so if the lambda never ran, the ASSERT_FALSE checks
    // below would fail.
    std::expected<void, StoreError> whole;
    std::expected<Settings, StoreError> changed;
    auto save = [&] {
      whole = save_settings(Settings{"/new", 6, {}}, f.config);
      changed = save_settings_change(Settings{"/new", 6, {}}, new_root, f.config);
    };
    ASSERT_TRUE(finishes_despite_fifo(f.file, save));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message, "not a regular file");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "not a regular file");
    EXPECT_TRUE(fs::is_fifo(f.file));
  }
  {
    SCOPED_TRACE("larger than any settings");
    Folders f;
    const std::string padded = theirs + std::string(kMaxOwnFileBytes, ' ');
    write_file(f.file, padded);
    auto saved = save_settings_change(Settings{"/new", 6, {}}, new_root, f.config);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "file is too large to read");
    // EXPECT_TRUE is used with == because EXPECT_EQ would print both very long texts on a failure.
    EXPECT_TRUE(read_file(f.file) == padded);
  }
}

// Two launchers on one profile: each save applies its own change to what the
// file holds, so the other's entries stay.
TEST(SaveSettingsChange, AppliesTheChangeToWhatTheFileHoldsNow) {
  Folders f;
  GameSettings mine{std::nullopt, "", {}, fs::path("/games/mine")};
  // It never changes, so each call below passes the same outdated state, as a launcher would that
  // has not read the file again.
  const Settings in_memory{"/old-root", 6, {}};
  // No file: the change to what this launcher holds.
  auto first = save_settings_change(in_memory, [&](Settings& s) { s.games["mine"] = mine; }, f.config);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (Settings{"/old-root", 6, {{"mine", mine}}}));

  // Another launcher, which never saw "mine", sets the install root.
  auto second = save_settings_change(in_memory, [](Settings& s) { s.install_root = "/library"; }, f.config);
  ASSERT_TRUE(second) << second.error().message;
  // The new root comes from the change, and "mine" can only come from the file, since in_memory
  // has no games.
  const Settings both{"/library", 6, {{"mine", mine}}};
  EXPECT_EQ(*second, both);
  EXPECT_EQ(load_settings(f.config, f.data), both);

  // A file with no valid settings is kept aside and the change goes to what
  // this launcher holds.
  write_file(f.file, "{ not json");
  auto third = save_settings_change(in_memory, [](Settings& s) { s.concurrency = 2; }, f.config);
  ASSERT_TRUE(third) << third.error().message;
  // The root falls back to "/old-root" and "mine" is gone, because the broken file gives nothing
  // to build on and in_memory is the base again.
  EXPECT_EQ(*third, (Settings{"/old-root", 2, {}}));
  EXPECT_EQ(read_file(f.config / "settings.json.bad"), "{ not json");
}

TEST(SaveSettings, ConcurrentWritersNeverPublishAMixedFile) {
  Folders f;
  std::vector<Settings> variants;
  for (int i = 0; i < 6; ++i) {
    // The sizes differ widely, from 1 to 2001 letters in the root and from 0 to 100 games, so a
    // file made of pieces from two writers would not parse or would match no variant.
    Settings s{fs::path("/root-" + std::string(static_cast<std::size_t>(i * 400 + 1), 'x')), 6, {}};
    for (int g = 0; g < i * 20; ++g) s.games["game-" + std::to_string(g)] = GameSettings{"c", "a", {}, std::nullopt};
    variants.push_back(std::move(s));
  }
  std::vector<std::thread> writers;
  // Atomic because all the writer threads add to it.
  std::atomic<int> failures = 0;
  for (const auto& s : variants) {
    writers.emplace_back([&, s] {
      for (int n = 0; n < 15; ++n) {
        if (!save_settings(s, f.config)) ++failures;
        auto read = read_settings(read_file(f.file));
        // Another thread may have saved since this one did, so the file may equal any of the
        // variants, not just s.
        if (!read || std::find(variants.begin(), variants.end(), *read) == variants.end()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
  Folders f;
  const fs::path lock_file = f.config / "settings.lock";
  auto held = lock_target(f.file);
  ASSERT_TRUE(held.has_value());
  // There is no O_CREAT, so this open succeeds only if lock_target has already created
  // settings.lock.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file, not to the process, so a second open conflicts even in
  // the same program. LOCK_NB makes the call fail at once where it would otherwise wait for ever.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  { auto released = std::move(*held); }
  // The lock was moved into an object that ended with its block. Getting the lock now shows that
  // this released it, even though held still exists.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST(GameSettings, CompactFormAndLookups) {
  EXPECT_EQ(*write_game_settings_compact(GameSettings{}), R"({"channel":null,"args":"","env":[],"install_dir":null})");
  EXPECT_EQ(*write_game_settings_compact(GameSettings{"b", "-v", {{"K", "V"}}, fs::path("/x")}),
            R"({"channel":"b","args":"-v","env":[["K","V"]],"install_dir":"/x"})");

  Settings s{"/root", 6, {{"own", GameSettings{std::nullopt, "", {}, fs::path("rel/missing")}}}};
  EXPECT_EQ(game_settings(s, "nobody"), GameSettings{});
  // A game's own folder is returned as it stands: it is not joined to install_root, and it need
  // not exist.
  EXPECT_EQ(*game_install_dir(s, "own"), fs::path("rel/missing"));
  EXPECT_EQ(*game_install_dir(s, "demo"), fs::path("/root/demo"));
  s.install_root = "/elsewhere";
  // The default folder is worked out on each call as install_root / id, so games without a folder
  // of their own follow a changed root.
  EXPECT_EQ(*game_install_dir(s, "demo"), fs::path("/elsewhere/demo"));
  // The id becomes a folder name, so it must not lead out of install_root or name the root itself.
  // "con" is refused as well; it is a reserved device name on Windows.
  for (const char* id : {"..", "a/b", "", ".", "../../etc", "con"})
    EXPECT_FALSE(game_install_dir(s, id).has_value()) << id;
}

TEST(GameSettings, ArgumentReaderAcceptsBothFormsWithDefaults) {
  EXPECT_EQ(*read_game_settings(R"({"args": "-x"})"), (GameSettings{std::nullopt, "-x", {}, std::nullopt}));
  // An array may stop early: only the channel is given here, and the other three fields take their
  // defaults.
  EXPECT_EQ(*read_game_settings(R"(["c"])"), (GameSettings{"c", "", {}, std::nullopt}));
  // Unlike loading a file, which falls back to the defaults, this reader reports the reason, and
  // the exact wording is checked.
  EXPECT_EQ(read_game_settings(R"({"env": [["A"]]})").error().message,
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(read_game_settings(R"({"install_dir": 4})").error().message,
            "invalid type: integer `4`, expected path string");
}

}  // namespace
