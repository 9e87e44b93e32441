// Game starts against the devserver as a real process, with real game
// processes (a shell script installed as the game's program).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kel/api/api_client.hpp"
#include "kel/install/lock.hpp"
#include "kel/install/state.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "commands/tasks.hpp"
#include "play/play.hpp"
#include "play/split_args.hpp"
#include "kel/testing/failing_volume.hpp"
#include "kel/testing/fifo.hpp"
#include "kel/testing/temp_dir.hpp"
#include "support/command_harness.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using namespace kel;
using namespace kel::launcher;
using kel::install::InstallState;
using kel::install::state_path;
using kel::install::write_state_file;
using namespace std::chrono_literals;
using kel::devserver::testing::DevServerOptions;
using kel::devserver::testing::DevServerProcess;
using kel::test_support::read_file;
using kel::test_support::TempDir;
using kel::test_support::write_file;

namespace {

// The test game: prints its arguments and environment, then does what its
// arguments ask.
constexpr std::string_view kGameScript = R"(#!/bin/sh
for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
env | LC_ALL=C sort | grep -E '^(KEL_|MY_|my_|HOME_OVERRIDE=)'
pwd
echo "stderr line" >&2
case "$1" in
  --exit) exit "$2" ;;
  --seconds) sleep "$2" ;;
  --run) while :; do sleep 1; done ;;
  --daemon)
    setsid sh -c 'echo $$ > "$KEL_DAEMON_FILE"; while :; do sleep 1; done' &
    while :; do sleep 1; done ;;
  --hand-over)
    setsid sh -c 'echo $$ > "$KEL_DAEMON_FILE"; while :; do sleep 1; done' &
    exit 3 ;;
esac
)";

bool ended(const std::string& stat_line) { return stat_line.empty() || stat_line.find(") Z") != std::string::npos; }

// The number a detached process of the test game wrote, once its line is whole; 0 if none came.
pid_t wait_for_pid_file(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
  }
  return 0;
}

// A running process followed through a pidfd: its number may pass to
// another program as soon as it has ended.
struct ProcessWatch {
  int fd = -1;
  explicit ProcessWatch(pid_t pid) : fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessWatch() {
    if (fd >= 0) ::close(fd);
  }
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  // Its /proc stat line once it has ended: empty, as for a process gone.
  std::string wait_until_ended() const {
    pollfd wait{fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&wait, 1, 5000) == 1) return {};
    return "still running";
  }
};

// The /proc stat line of `pid`; empty when it is gone.
std::string stat_line(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line;
}

// Waits until `pid` has ended (gone, or a zombie nobody reaped yet); its
// /proc stat line as last seen, empty once it is gone.
std::string wait_until_ended(pid_t pid) {
  std::string line;
  for (int i = 0; i < 100; ++i) {
    line = stat_line(pid);
    if (ended(line)) break;
    std::this_thread::sleep_for(50ms);
  }
  return line;
}

struct Events final : Shell {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::Value> game;
  std::optional<fs::path> throw_once_after;  // guarded by `mutex`
  bool hold_end = false;                      // guarded by `mutex`
  bool holding_end = false;                   // guarded by `mutex`

  // The next event waits until `file` exists and then throws, as an
  // exception from deep inside a start would come.
  void throw_once(fs::path file) {
    std::lock_guard lock(mutex);
    throw_once_after = std::move(file);
  }

  // The next event with `running` false waits inside emit until
  // release_end(), as behind a page that takes its events slowly.
  void hold_next_end() {
    std::lock_guard lock(mutex);
    hold_end = true;
  }
  bool wait_end_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return holding_end; });
  }
  void release_end() {
    std::lock_guard lock(mutex);
    hold_end = false;
    changed.notify_all();
  }

  void emit(std::string_view name, const json::Value& payload) override {
    EXPECT_EQ(name, "game");
    std::optional<fs::path> file;
    {
      std::lock_guard lock(mutex);
      file = std::exchange(throw_once_after, std::nullopt);
    }
    if (file) {
      for (int i = 0; i < 200 && !fs::exists(*file); ++i) std::this_thread::sleep_for(50ms);
      throw std::runtime_error("thrown in the middle of the start");
    }
    std::unique_lock lock(mutex);
    if (hold_end && !payload["running"].get<bool>()) {
      holding_end = true;
      changed.notify_all();
      changed.wait_for(lock, 60s, [&] { return !hold_end; });
      holding_end = false;
    }
    game.push_back(payload);
    changed.notify_all();
  }
  void request_exit(int) override {}
  // Waits for the event with `running` false, and answers it.
  std::optional<json::Value> wait_end(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    std::optional<json::Value> end;
    changed.wait_for(lock, limit, [&] {
      for (const auto& e : game)
        if (!e["running"].get<bool>()) end = e;
      return end.has_value();
    });
    return end;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return game.size();
  }
  void clear() {
    std::lock_guard lock(mutex);
    game.clear();
  }
  // The first `n` events, once that many have come.
  std::optional<std::vector<json::Value>> wait_count(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return game.size() >= n; })) return std::nullopt;
    return std::vector<json::Value>(game.begin(), game.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether the thread `tid` of this process sleeps in the kernel on `lock`
// (a futex wait on the mutex's word), as a thread that waits for it does.
bool sleeps_on(pid_t tid, std::mutex& lock) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address;
  if (!(in >> number >> address) || number != SYS_futex) return false;
  return std::stoull(address, nullptr, 16) == reinterpret_cast<std::uintptr_t>(&lock);
}

// A cgroup v1 freezer group of the test's own. A process frozen in it cannot
// die, a kill included, until the group thaws: as a game stuck in a driver
// or on a dead network disk.
class Freezer {
 public:
  // None where no v1 freezer hierarchy can be used.
  static std::optional<Freezer> make(const std::string& name) {
    const fs::path dir = fs::path("/sys/fs/cgroup/freezer") / name;
    if (::mkdir(dir.c_str(), 0755) != 0) return std::nullopt;
    Freezer freezer(dir);
    if (!fs::exists(dir / "freezer.state")) return std::nullopt;
    return freezer;
  }
  Freezer(Freezer&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  Freezer& operator=(Freezer&&) = delete;
  ~Freezer() {
    if (dir_.empty()) return;
    thaw();
    // Empty once its processes have died.
    eventually([&] { return ::rmdir(dir_.c_str()) == 0 || errno == ENOENT; });
  }

  // Moves the process in and waits until it is frozen.
  bool freeze(pid_t pid) {
    return write(dir_ / "cgroup.procs", std::to_string(pid)) && write(dir_ / "freezer.state", "FROZEN") &&
           eventually([&] { return read_file(dir_ / "freezer.state") == "FROZEN\n"; });
  }
  void thaw() { write(dir_ / "freezer.state", "THAWED"); }

 private:
  explicit Freezer(fs::path dir) : dir_(std::move(dir)) {}
  static bool write(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  fs::path dir_;
};

class PlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_watcher_timing_for_testing({1000ms, 300s}); }

  void SetUp() override {
    auto desc = devserver::testing::basic_catalogue();
    devserver::testing::ReleaseDesc release;
    release.id = 7;
    release.game = "game";
    release.version = "1.2.3";
    release.channels = {"stable"};
    release.builds = {{"linux-x64", "bin/game", {}, {{"bin/game", std::string(kGameScript), true, std::nullopt}}}};
    desc.releases = {release};
    ASSERT_TRUE(devserver::testing::write_catalogue(temp / "catalogue", desc));
    DevServerOptions options;
    options.catalogue = temp / "catalogue";
    auto started = DevServerProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    server.emplace(std::move(*started));

    ApiClient api = new_api_client(server->base_url(), std::nullopt);
    auto user = api_login(api, "tester", "secret");
    ASSERT_TRUE(user) << fmt_api_error(user.error());
    Settings settings = default_settings(temp / "data");
    settings.install_root = temp / "games";
    app.emplace(AppEnvironment{temp / "config", temp / "data", server->base_url(), TokenProtection({})},
                AppState{api, settings, *user, {}, {}, {}, {}});
    app->attach_shell(&events);
  }

  void TearDown() override {
    // Nothing of a test outlives it: games are ended and their watchers finish.
    if (!app) return;
    std::vector<std::string> ids = app->with_state([](AppState& s) {
      std::vector<std::string> out;
      for (auto& [id, game] : s.running_games) out.push_back(id);
      return out;
    });
    for (const auto& id : ids) force_quit(*app, id);
    // A watcher counts until after its last event, which goes into `events`.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until &&
           (app->app_threads() != 0 || !app->with_state([](AppState& s) { return s.running_games.empty(); })))
      std::this_thread::sleep_for(50ms);
  }

  fs::path install_dir() const { return temp / "games" / "game"; }

  // What an install of release 7 leaves behind: the program and the state.
  void install(std::string exe = "bin/game", std::vector<std::string> args = {}, std::string game = "game",
               Platform platform = kThisPlatform) {
    write_file(install_dir() / "bin" / "game", kGameScript);
    fs::permissions(install_dir() / "bin" / "game", fs::perms::owner_all);
    InstallState state{game, 7, "1.2.3", platform, std::move(exe), std::move(args), {}};
    ASSERT_TRUE(write_state_file(state_path(install_dir()), state));
  }

  void set_game_settings(GameSettings settings) {
    app->with_state([&](AppState& s) { s.settings.games["game"] = std::move(settings); });
  }

  std::vector<nlohmann::json> requests_to(std::string_view part) {
    std::vector<nlohmann::json> out;
    auto log = server->request_log();
    EXPECT_TRUE(log) << log.error();
    if (!log) return out;
    for (const auto& entry : *log)
      if (entry["target"].get<std::string>().find(part) != std::string::npos) out.push_back(entry);
    return out;
  }

  std::int64_t reported_seconds(std::string_view kind) {
    std::int64_t sum = 0;
    for (const auto& r : requests_to(kind)) sum += nlohmann::json::parse(r["body"].get<std::string>())["seconds"].get<std::int64_t>();
    return sum;
  }

  std::int64_t playtime() {
    ApiClient api = api_client_snapshot(*app);
    auto library = fetch_library(api);
    EXPECT_TRUE(library);
    if (!library) return -1;
    for (const auto& g : library->games)
      if (g.id == "game") return g.playtime_seconds;
    return -1;
  }

  fs::path log_file() const { return temp / "data" / "logs" / "game.log"; }

  std::size_t running_entries() {
    return app->with_state([](AppState& s) { return s.running_games.size(); });
  }

  std::shared_ptr<RunningGame> entry() {
    return app->with_state([](AppState& s) -> std::shared_ptr<RunningGame> {
      auto it = s.running_games.find("game");
      return it == s.running_games.end() ? nullptr : it->second;
    });
  }

  // The entry of a run whose game has ended while its end report is under
  // way at the server; null when none came.
  std::shared_ptr<RunningGame> reporting_entry() {
    std::shared_ptr<RunningGame> found;
    eventually([&] {
      found = entry();
      return found && !found->running.load() && !requests_to("/end").empty();
    });
    return found && !found->running.load() ? found : nullptr;
  }

  TempDir temp;
  std::optional<DevServerProcess> server;
  Events events;  // outlives the App that emits into it
  std::optional<App> app;
};

TEST_F(PlayTest, RefusalsComeInTheirOrderAndReachNoServer) {
  install();
  auto running = std::make_shared<RunningGame>();
  auto ended = std::make_shared<RunningGame>();
  ended->running.store(false);
  struct Case {
    std::string name;
    std::function<void(AppState&)> arrange;
    std::function<void()> files;
    std::string game;
    CommandError expected;
  };
  const Case cases[] = {
      {"running and a task",
       [&](AppState& s) {
         s.running_games["game"] = running;
         s.tasks["game"] = {"verifying", std::make_shared<std::atomic<bool>>(false)};
       },
       [] {}, "game", {"running", "already running"}},
      {"a task while signed out",
       [&](AppState& s) {
         s.tasks["game"] = {"installing", std::make_shared<std::atomic<bool>>(false)};
         s.user.reset();
       },
       [] {}, "game", {"busy", "wait for the current task to finish"}},
      {"signed out and not installed", [&](AppState& s) { s.user.reset(); },
       [&] { fs::remove_all(install_dir()); }, "game", {"unauthorized", "sign in again"}},
      {"not installed", [](AppState&) {}, [&] { fs::remove_all(install_dir()); }, "game",
       {"not_installed", "install the game first"}},
      {"state of another game", [](AppState&) {}, [&] { install("bin/game", {}, "other"); }, "game",
       {"not_installed", "install the game first"}},
      {"state of another platform", [](AppState&) {}, [&] { install("bin/game", {}, "game", Platform::windows_x64); },
       "game", {"not_installed", "install the game first"}},
      {"an executable outside the install folder", [](AppState&) {}, [&] { install("../bin/game"); }, "game",
       {"io", "../bin/game: must be relative, '/'-separated, with no empty, '.' or '..' segments"}},
      {"a game id that is no folder name", [](AppState&) {}, [] {}, "a/b", {"io", "a/b: contains a character Windows cannot store"}},
      {"an install root that is not a full path", [](AppState& s) { s.settings.install_root = "games"; }, [] {},
       "game", {"io", "the install folder setting \"games\" is not a full path; choose a full folder path for games"}},
      {"an empty install root while the game runs", [&](AppState& s) {
         s.settings.install_root.clear();
         s.running_games["game"] = running;
       },
       [] {}, "game", {"running", "already running"}},
  };
  const Settings settings = settings_snapshot(*app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->with_state([&](AppState& s) {
      s.running_games.clear();
      s.tasks.clear();
      s.settings = settings;
    });
    auto user = app->with_state([](AppState& s) { return s.user; });
    app->with_state(c.arrange);
    c.files();
    ASSERT_TRUE(server->clear_log());
    auto result = start_game(*app, c.game);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.expected.code);
    EXPECT_EQ(result.error().message, c.expected.message);
    EXPECT_TRUE(requests_to("/games/game/sessions").empty()) << "no play session for a refused start";
    EXPECT_EQ(events.count(), 0u);
    app->with_state([&](AppState& s) {
      s.user = user;
      auto entry = s.running_games.find(c.game);
      if (c.expected.code != "running") {
        EXPECT_EQ(entry, s.running_games.end()) << "no slot stays taken";
      }
    });
    install();
  }
  // An entry whose game has ended (its watcher still reporting) does not refuse.
  app->with_state([&](AppState& s) {
    s.running_games.clear();
    s.tasks.clear();
    s.settings = settings;
    s.running_games["game"] = ended;
  });
  set_game_settings({std::nullopt, "--exit 0", {}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  ASSERT_TRUE(events.wait_end());
}

TEST_F(PlayTest, AnInstallRootThatIsNotAFullPathIsNotLookedUpFromTheWorkingFolder) {
  install();
  set_game_settings({std::nullopt, "--exit 0", {}, std::nullopt});
  const fs::path before = fs::current_path();
  // From here "games/game" is the installed game, and "game" a folder too.
  fs::current_path(temp.path());
  fs::create_directories(temp / "game");
  struct Case {
    fs::path root;
    std::string message;
  };
  const Case cases[] = {
      {"games", "the install folder setting \"games\" is not a full path; choose a full folder path for games"},
      {"", "the install folder setting is empty; choose a folder for games"},
  };
  for (const auto& c : cases) {
    app->with_state([&](AppState& s) { s.settings.install_root = c.root; });
    auto result = start_game(*app, "game");
    EXPECT_FALSE(result) << c.root;
    if (!result) {
      EXPECT_EQ(result.error(), (CommandError{"io", c.message})) << c.root;
    }
  }
  fs::current_path(before);
  EXPECT_TRUE(requests_to("/games/game/sessions").empty());
  EXPECT_EQ(running_entries(), 0u);
  EXPECT_EQ(events.count(), 0u);
}

TEST_F(PlayTest, AStartThatThrowsGivesItsSlotBackAndEndsWhatItStarted) {
  install();
  const fs::path daemon_file = temp / "daemon.pid";
  set_game_settings({std::nullopt, "--daemon", {{"KEL_DAEMON_FILE", daemon_file.string()}}, std::nullopt});
  // The exception comes once the game runs, with its session open.
  events.throw_once(daemon_file);
  EXPECT_THROW((void)start_game(*app, "game"), std::runtime_error);
  EXPECT_EQ(running_entries(), 0u) << "no phantom running game";
  EXPECT_EQ(events.count(), 0u);
  auto ends = requests_to("/end");
  ASSERT_EQ(ends.size(), 1u) << "the opened session is not left open";
  EXPECT_EQ(nlohmann::json::parse(ends[0]["body"].get<std::string>())["seconds"], 0);
  const pid_t daemon = std::stoi(read_file(daemon_file));
  EXPECT_TRUE(ended(wait_until_ended(daemon))) << "nobody watches it: it was ended";

  // Play starts again at once.
  set_game_settings({std::nullopt, "--exit 0", {}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  ASSERT_TRUE(events.wait_end());
}

TEST_F(PlayTest, TheGameGetsItsArgumentsEnvironmentFolderAndLog) {
  install("bin/game", {"--seconds", "0", "manifest arg"});
  ::setenv("MY_INHERITED", "from launcher", 1);
  ::setenv("KEL_LEAK", "launcher's own", 1);
  ::setenv("MY_REPLACED", "old", 1);
  set_game_settings({std::nullopt,
                     "  user-one \"two words\" ''  ",
                     {{"MY_REPLACED", "new"}, {"my_replaced", "lower"}, {"KEL_GAME", "spoofed"}, {"KEL_EXTRA", "kept"}},
                     std::nullopt});
  auto result = start_game(*app, "game");
  ::unsetenv("MY_INHERITED");
  ::unsetenv("KEL_LEAK");
  ::unsetenv("MY_REPLACED");
  ASSERT_TRUE(result) << result.error().message;
  auto end = events.wait_end();
  ASSERT_TRUE(end);

  auto sessions = requests_to("/api/v1/games/game/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sessions[0]["body"].get<std::string>()),
            (nlohmann::json{{"release_id", 7}, {"platform", "linux-x64"}, {"launcher_version", "0.1.0"}}));

  std::string out = read_file(log_file());
  const fs::path data_dir = temp / "data" / "game-data" / "game" / "1";
  for (const std::string& expected : std::vector<std::string>{
           "arg=[--seconds]\narg=[0]\narg=[manifest arg]\narg=[user-one]\narg=[two words]\narg=[]\n",
           "KEL_API_URL=" + server->base_url() + "\n",
           "KEL_CHANNEL=stable\n",
           "KEL_DATA_DIR=" + data_dir.string() + "\n",
           "KEL_DISPLAY_NAME=Test Tester\n",
           "KEL_EXTRA=kept\n",
           "KEL_GAME=game\n",
           "KEL_RELEASE=7\n",
           "KEL_USERNAME=tester\n",
           "KEL_USER_ID=1\n",
           "KEL_VERSION=1.2.3\n",
           "MY_INHERITED=from launcher\n",
           "MY_REPLACED=new\n",
           "my_replaced=lower\n",
           install_dir().string() + "\n",
           "stderr line\n",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << "missing " << expected << " in\n" << out;
  }
  EXPECT_EQ(out.find("KEL_LEAK"), std::string::npos) << out;
  EXPECT_EQ(out.find("spoofed"), std::string::npos) << out;
  EXPECT_NE(out.find("KEL_SESSION="), std::string::npos);
  EXPECT_EQ(out.find("KEL_SESSION=\n"), std::string::npos) << "the session's own token";
  EXPECT_FALSE(fs::exists(data_dir)) << "the game creates its data folder itself";
}

TEST_F(PlayTest, EventsExitCodesAndPlaytimeReachTheServer) {
  install();
  const std::int64_t before = playtime();
  struct Case {
    std::string args;
    int exit_code;
    std::int64_t least_seconds;  // what the game's own run lasts, or one poll
  };
  std::size_t runs = 0;
  for (const Case& c : {Case{"--exit 0", 0, 1}, Case{"--exit 5", 5, 1}, Case{"--seconds 2", 0, 2}}) {
    SCOPED_TRACE(c.args);
    events.clear();
    set_game_settings({std::nullopt, c.args, {}, std::nullopt});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_game(*app, "game"));
    auto end = events.wait_end();
    ASSERT_TRUE(end);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    {
      std::lock_guard lock(events.mutex);
      ASSERT_EQ(events.game.size(), 2u);
      EXPECT_EQ(events.game[0], (json::Value{{"game", "game"}, {"running", true}, {"exit_code", nullptr}, {"error", nullptr}}));
      EXPECT_EQ(events.game[1], (json::Value{{"game", "game"}, {"running", false}, {"exit_code", c.exit_code}, {"error", nullptr}}));
    }
    auto ends = requests_to("/end");
    ASSERT_EQ(ends.size(), ++runs);
    // The first look comes after a whole poll, so even a game that ends at
    // once has one second; a loaded machine may add more, but never more
    // than the start and the end took as the test saw them.
    const auto seconds = nlohmann::json::parse(ends.back()["body"].get<std::string>())["seconds"].get<std::int64_t>();
    EXPECT_GE(seconds, c.least_seconds);
    EXPECT_LE(seconds, took.count());
  }
  EXPECT_EQ(running_entries(), 0u);
  EXPECT_EQ(playtime(), before + reported_seconds("/end"));
}

TEST_F(PlayTest, HeartbeatsAfterEachIntervalAndTheRestAtTheEnd) {
  set_watcher_timing_for_testing({1000ms, 2s});
  install();
  const std::int64_t before = playtime();
  set_game_settings({std::nullopt, "--run", {}, std::nullopt});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_game(*app, "game"));
  // The game runs until two intervals have been reported.
  const bool two_beats = eventually([&] { return requests_to("/heartbeat").size() >= 2; }, 60s);
  force_quit(*app, "game");
  auto end = events.wait_end();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  set_watcher_timing_for_testing({1000ms, 300s});
  ASSERT_TRUE(two_beats);
  ASSERT_TRUE(end);
  for (const auto& b : requests_to("/heartbeat")) {
    auto seconds = nlohmann::json::parse(b["body"].get<std::string>())["seconds"].get<std::int64_t>();
    EXPECT_GE(seconds, 2) << "a whole interval";
  }
  ASSERT_EQ(requests_to("/end").size(), 1u);
  // Each report counts from the last accepted one, so together they are
  // never more than the time the game was watched.
  const std::int64_t total = reported_seconds("/heartbeat") + reported_seconds("/end");
  EXPECT_LE(total, took.count());
  EXPECT_EQ(playtime(), before + total);
}

TEST_F(PlayTest, ARefusedHeartbeatIsSentAgainWithTheLargerCount) {
  set_watcher_timing_for_testing({1000ms, 2s});
  install();
  ASSERT_TRUE(server->add_fault({{"kind", "status"}, {"status", 500}, {"match", "/heartbeat"}, {"times", 2}}));
  set_game_settings({std::nullopt, "--run", {}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  // The game runs until two refused heartbeats and the accepted one came.
  const bool three_beats = eventually([&] { return requests_to("/heartbeat").size() >= 3; }, 60s);
  force_quit(*app, "game");
  auto end = events.wait_end();
  set_watcher_timing_for_testing({1000ms, 300s});
  ASSERT_TRUE(three_beats);
  ASSERT_TRUE(end);
  auto beats = requests_to("/heartbeat");
  auto seconds = [&](std::size_t i) {
    return nlohmann::json::parse(beats[i]["body"].get<std::string>())["seconds"].get<std::int64_t>();
  };
  // Each pass comes a poll period after the last one ended, so on a loaded
  // machine a pass can come more than one whole second later: the counts
  // grow by at least one a pass, never start again.
  EXPECT_GE(seconds(0), 2);
  EXPECT_GE(seconds(1), seconds(0) + 1);
  EXPECT_GE(seconds(2), seconds(1) + 1) << "the accepted one carries every second since the last report";
}

TEST_F(PlayTest, ForceQuitEndsAGrandchildThatLeftTheProcessGroup) {
  install();
  const fs::path daemon_file = temp / "daemon.pid";
  set_game_settings({std::nullopt, "--daemon", {{"KEL_DAEMON_FILE", daemon_file.string()}}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  const pid_t daemon = wait_for_pid_file(daemon_file);
  ASSERT_GT(daemon, 0);
  const ProcessWatch daemon_watch(daemon);  // it runs until it is ended
  ASSERT_GE(daemon_watch.fd, 0);
  EXPECT_EQ(::getsid(daemon), daemon) << "it leads a session of its own";
  std::this_thread::sleep_for(1500ms);  // a watcher pass sees it in the job
  force_quit(*app, "game");
  force_quit(*app, "no-such-game");  // no entry: nothing happens
  auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["exit_code"], 1);
  EXPECT_EQ((*end)["error"], nullptr);
  const std::string line = daemon_watch.wait_until_ended();
  EXPECT_TRUE(ended(line)) << line;
  EXPECT_EQ(requests_to("/end").size(), 1u);
}

TEST_F(PlayTest, AGameThatHandsOverAndExitsAtOnceRunsUntilItsLastProcessEnds) {
  install();
  const fs::path daemon_file = temp / "daemon.pid";
  set_game_settings({std::nullopt, "--hand-over", {{"KEL_DAEMON_FILE", daemon_file.string()}}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  const pid_t daemon = wait_for_pid_file(daemon_file);
  ASSERT_GT(daemon, 0);
  const ProcessWatch daemon_watch(daemon);  // it runs until it is ended
  ASSERT_GE(daemon_watch.fd, 0);
  std::this_thread::sleep_for(2500ms);  // two watcher passes after the first process's end
  EXPECT_EQ(events.count(), 1u) << "no end while the handed-over process runs";
  EXPECT_TRUE(requests_to("/end").empty());
  force_quit(*app, "game");
  auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["exit_code"], 3) << "the started process's own exit code";
  const std::string line = daemon_watch.wait_until_ended();
  EXPECT_TRUE(ended(line)) << line;
  EXPECT_EQ(requests_to("/end").size(), 1u);
}

TEST_F(PlayTest, AMissingExecutableFailsTheStartAndClosesItsSession) {
  install("bin/missing");
  write_file(log_file(), "output of an earlier start\n");
  auto result = start_game(*app, "game");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (CommandError{"io", (install_dir() / "bin" / "missing").string() + ": No such file or directory (os error 2)"}));
  EXPECT_EQ(read_file(log_file()), "") << "the log file is truncated by every start";
  EXPECT_EQ(running_entries(), 0u);
  EXPECT_EQ(events.count(), 0u);
  ASSERT_EQ(requests_to("/games/game/sessions").size(), 1u);
  auto ends = requests_to("/end");
  ASSERT_EQ(ends.size(), 1u) << "the opened session is not left open";
  EXPECT_EQ(nlohmann::json::parse(ends[0]["body"].get<std::string>())["seconds"], 0);
  // The slot was given back: the next start goes ahead.
  install();
  set_game_settings({std::nullopt, "--exit 0", {}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  ASSERT_TRUE(events.wait_end());
}

// An executable that is missing or cannot be run is named in the error, and
// nothing at its path holds the start up (a FIFO is no program), with
// openat2 and where a sandbox refuses it.
TEST_F(PlayTest, AnExecutableThatCannotBeRunIsNamedAndNeverHoldsTheStartUp) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "No such file or directory (os error 2)"},
      {"not executable", [](const fs::path& file) { write_file(file, "#!/bin/sh\n"); }, "Permission denied (os error 13)"},
      {"a folder", [](const fs::path& file) { fs::create_directories(file); }, "Is a directory (os error 21)"},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0755), 0); }, "Permission denied (os error 13)"},
  };
  struct RealResolver {
    ~RealResolver() { platform::simulate_openat2_for_testing(platform::Openat2Simulation::real); }
  } restore;
  for (const auto simulation : {platform::Openat2Simulation::real, platform::Openat2Simulation::refused}) {
    platform::simulate_openat2_for_testing(simulation);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (simulation == platform::Openat2Simulation::real ? "" : ", openat2 refused"));
      install("bin/other");
      const fs::path program = install_dir() / "bin" / "other";
      fs::remove_all(program);
      c.make(program);
      std::expected<void, CommandError> result;
      ASSERT_TRUE(test_support::finishes_despite_fifo(program, [&] { result = start_game(*app, "game"); }, 10s))
          << "the start waited on what is at the executable's path";
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), (CommandError{"io", program.string() + ": " + c.error}));
      EXPECT_EQ(running_entries(), 0u);
      EXPECT_EQ(events.count(), 0u);
    }
  }
}

// The game runs from the folder that was locked and whose state was read:
// when the path is switched to another install (its folder renamed away, a
// link to the other put in its place) while the start waits for the server,
// the locked folder's program still runs, in the locked folder.
TEST_F(PlayTest, AFolderSwappedForALinkAfterTheLockStillStartsTheLockedGame) {
  install();
  const fs::path other = temp / "other";
  write_file(other / "bin" / "game", "#!/bin/sh\necho the other game\n");
  fs::permissions(other / "bin" / "game", fs::perms::owner_all);
  ASSERT_TRUE(write_state_file(state_path(other), InstallState{"game", 7, "1.2.3", kThisPlatform, "bin/game", {}, {}}));
  set_game_settings({std::nullopt, "--exit 0", {}, std::nullopt});
  ASSERT_TRUE(server->add_fault({{"kind", "stall"}, {"match", "/sessions"}, {"times", 1}}));
  std::expected<void, CommandError> started;
  std::thread start([&] { started = start_game(*app, "game"); });
  const bool waiting = eventually([&] { return !requests_to("/games/game/sessions").empty(); });
  const fs::path moved = temp / "games" / "moved";
  std::error_code swapped;
  fs::rename(install_dir(), moved, swapped);
  if (!swapped) fs::create_directory_symlink(other, install_dir(), swapped);
  EXPECT_TRUE(server->clear_faults());
  start.join();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(swapped) << swapped.message();
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(events.wait_end());
  const std::string log = read_file(log_file());
  EXPECT_EQ(log.find("the other game"), std::string::npos) << log;
  EXPECT_NE(log.find("\n" + fs::canonical(moved).string() + "\n"), std::string::npos) << log;
}

// A folder that cannot be read is not "not installed": the start says what
// the system said.
TEST_F(PlayTest, AnInstallThatCannotBeReadIsAnErrorNotAMissingGame) {
  KEL_MOUNT_FAILING_OR_SKIP(volume);
  app->with_state([&](AppState& s) { s.settings.install_root = volume.root(); });
  write_file(volume.root() / "game" / "bin" / "game", kGameScript);
  ASSERT_TRUE(write_state_file(state_path(volume.root() / "game"),
                               InstallState{"game", 7, "1.2.3", kThisPlatform, "bin/game", {}, {}}));
  ASSERT_TRUE(volume.fail());
  auto result = start_game(*app, "game");
  ASSERT_TRUE(volume.pass());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "io");
  EXPECT_NE(result.error().message.find("Input/output error"), std::string::npos) << result.error().message;
  EXPECT_TRUE(requests_to("/games/game/sessions").empty());
}

TEST_F(PlayTest, ARefusedSessionStartsNothing) {
  install();
  write_file(log_file(), "earlier\n");
  ASSERT_TRUE(server->add_fault({{"kind", "status"}, {"status", 503}, {"match", "/sessions"}, {"times", 1}}));
  auto result = start_game(*app, "game");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "injected fault") << "the server's own text";
  EXPECT_TRUE(requests_to("/end").empty());
  EXPECT_EQ(read_file(log_file()), "earlier\n");
  EXPECT_EQ(running_entries(), 0u);
  EXPECT_EQ(events.count(), 0u);
}

TEST_F(PlayTest, TheLogKeepsOnlyTheLatestStart) {
  install();
  set_game_settings({std::nullopt, "--exit 0 first", {}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  ASSERT_TRUE(events.wait_end());
  EXPECT_NE(read_file(log_file()).find("arg=[first]"), std::string::npos);
  events.game.clear();
  set_game_settings({std::nullopt, "--exit 0 second", {}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  ASSERT_TRUE(events.wait_end());
  std::string text = read_file(log_file());
  EXPECT_EQ(text.find("arg=[first]"), std::string::npos) << text;
  EXPECT_NE(text.find("arg=[second]"), std::string::npos) << text;
}

TEST_F(PlayTest, TwoPlaysThatRaceStartOneGame) {
  install();
  set_game_settings({std::nullopt, "--run", {}, std::nullopt});
  // The first session request waits until the faults are cleared, so the
  // second play arrives while the first holds its slot and waits.
  ASSERT_TRUE(server->add_fault({{"kind", "stall"}, {"match", "/sessions"}, {"times", 1}}));
  std::expected<void, CommandError> first;
  std::thread racer([&] { first = start_game(*app, "game"); });
  const bool slot_taken = eventually([&] { return entry() != nullptr; });
  auto second = start_game(*app, "game");
  ASSERT_TRUE(server->clear_faults());
  racer.join();
  ASSERT_TRUE(slot_taken);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (CommandError{"running", "already running"}));
  EXPECT_EQ(requests_to("/games/game/sessions").size(), 1u);
}

// The tests below run their games in each form of job.
class PlayInEachJobForm : public PlayTest, public ::testing::WithParamInterface<platform::JobForm> {
 protected:
  void SetUp() override {
    if (GetParam() == platform::JobForm::control_group && !platform::ProcessJob::create(platform::JobForm::control_group))
      GTEST_SKIP() << "no cgroup v2 group can be made here";
    set_job_form_for_testing(GetParam());
    PlayTest::SetUp();
  }
  void TearDown() override {
    PlayTest::TearDown();
    set_job_form_for_testing(std::nullopt);
  }

  // The running game's first process, started in the job form asked for.
  pid_t first_pid() {
    auto game = entry();
    if (!game) return 0;
    std::lock_guard lock(game->lock);
    if (!game->process) return 0;
    EXPECT_EQ(game->process->job.form(), GetParam()) << game->process->job.form_reason();
    return game->process->job.first_pid();
  }
};

// The run before a newer start has ended, and its end report is held at the
// server. Its final event is told only if no newer run of the game is
// registered when the report is done: a newer start that is refused or
// fails, before or after it takes the game's slot, leaves the old run's end
// to come; a newer run that starts gets no "running: false" from the old
// watcher, and its own end still comes, also when it has come and gone
// before the old report is done. The old report is done either after the
// newer start has answered or while it waits for its play session.
TEST_P(PlayInEachJobForm, TheRunBeforeANewerStartEndsWithItsEventOnlyIfNoNewerRunIsRegistered) {
  std::optional<install::InstallLock> folder;
  const auto session_refused = [&] {
    ASSERT_TRUE(server->add_fault({{"kind", "status"}, {"status", 500}, {"match", "/games/game/sessions"}, {"times", 1}}));
  };
  const CommandError injected{"injected", "injected fault"};
  struct Case {
    std::string name;
    std::function<void()> arrange;  // makes the newer start go as named
    bool during;                    // the old report is done while the newer start waits for its session
    std::optional<CommandError> refusal;  // none: the newer run starts
    bool newer_ends_first = false;        // the newer run ends, and its end is told, before the old report is done
  };
  const Case cases[] = {
      {"refused before the slot: a task is registered",
       [&] { app->with_state([](AppState& s) { s.tasks["game"] = {"verifying", std::make_shared<std::atomic<bool>>(false)}; }); },
       false, CommandError{"busy", "wait for the current task to finish"}},
      {"refused in the slot: no install state", [&] { fs::remove(state_path(install_dir())); }, false,
       CommandError{"not_installed", "install the game first"}},
      {"refused in the slot: a task of another launcher holds the folder",
       [&] {
         auto locked = install::lock_install_dir(install_dir());
         ASSERT_TRUE(locked) << locked.error().message();
         folder.emplace(std::move(*locked));
       },
       false, CommandError{"busy", "wait for the current task to finish"}},
      {"failed: the session is refused", session_refused, false, injected},
      {"failed: the executable is missing", [&] { install("bin/missing"); }, false,
       CommandError{"io", (install_dir() / "bin" / "missing").string() + ": No such file or directory (os error 2)"}},
      {"failed while the old report is done", session_refused, true, injected},
      {"the newer run starts", [] {}, false, std::nullopt},
      {"the newer run starts while the old report is done", [] {}, true, std::nullopt},
      {"the newer run starts and ends before the old report is done", [] {}, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install();
    ASSERT_TRUE(server->clear_faults());
    ASSERT_TRUE(server->clear_log());
    events.clear();
    set_game_settings({std::nullopt, "--exit 4", {}, std::nullopt});
    auto held_end = server->add_fault({{"kind", "stall"}, {"match", "/end"}, {"times", 1}});
    ASSERT_TRUE(held_end);
    ASSERT_TRUE(start_game(*app, "game"));
    const auto before = reporting_entry();
    ASSERT_TRUE(before);

    set_game_settings({std::nullopt, c.newer_ends_first ? "--exit 6" : "--run", {}, std::nullopt});
    c.arrange();
    std::expected<void, CommandError> newer;
    const json::Value newer_end{{"game", "game"}, {"running", false}, {"exit_code", 6}, {"error", nullptr}};
    if (c.during) {
      auto held_session = server->add_fault({{"kind", "stall"}, {"match", "/games/game/sessions"}, {"times", 1}});
      ASSERT_TRUE(held_session);
      auto start = std::async(std::launch::async, [&] { return start_game(*app, "game"); });
      const bool waits = eventually([&] { return requests_to("/games/game/sessions").size() == 2; });
      ASSERT_TRUE(server->remove_fault(*held_end));
      const bool old_done = eventually([&] { return app->with_state([&](AppState&) { return before->removed; }); });
      ASSERT_TRUE(server->remove_fault(*held_session));
      newer = start.get();
      ASSERT_TRUE(waits) << "the newer start waited for its session";
      ASSERT_TRUE(old_done) << "the old watcher was done meanwhile";
    } else {
      newer = start_game(*app, "game");
      if (c.newer_ends_first) {
        auto told = events.wait_count(3);
        ASSERT_TRUE(told) << "the newer run ended";
        EXPECT_EQ((*told)[2], newer_end);
        ASSERT_TRUE(eventually([&] { return running_entries() == 0 && app->app_threads() == 1; }))
            << "only the old watcher is left, its report held";
      }
      ASSERT_TRUE(server->remove_fault(*held_end));
    }
    folder.reset();
    app->with_state([](AppState& s) { s.tasks.clear(); });

    const json::Value old_end{{"game", "game"}, {"running", false}, {"exit_code", 4}, {"error", nullptr}};
    if (c.refusal) {
      ASSERT_FALSE(newer);
      EXPECT_EQ(newer.error(), *c.refusal);
      auto end = events.wait_end();
      ASSERT_TRUE(end) << "the run before it ends with its event";
      EXPECT_EQ(*end, old_end);
      EXPECT_TRUE(eventually([&] { return app->app_threads() == 0 && running_entries() == 0; }));
      EXPECT_EQ(events.count(), 2u) << "its start and its end, once";
      continue;
    }
    ASSERT_TRUE(newer) << newer.error().message;
    if (c.newer_ends_first) {
      ASSERT_TRUE(eventually([&] {
        return app->with_state([&](AppState&) { return before->removed; }) && app->app_threads() == 0;
      })) << "the old watcher is done";
      std::lock_guard lock(events.mutex);
      ASSERT_EQ(events.game.size(), 3u) << "no end of the old run after the newer run's";
      EXPECT_EQ(events.game[0]["running"], true);
      EXPECT_EQ(events.game[1]["running"], true);
      EXPECT_EQ(events.game[2], newer_end) << "the page's last word is the newer run's";
      continue;
    }
    const auto newest = entry();
    ASSERT_TRUE(newest && newest != before);
    // The old watcher is done, its last event (if any) sent: only the newer
    // run's watcher is left.
    ASSERT_TRUE(eventually([&] {
      return app->with_state([&](AppState&) { return before->removed; }) && app->app_threads() == 1;
    }));
    {
      std::lock_guard lock(events.mutex);
      ASSERT_EQ(events.game.size(), 2u) << "no end of the old run while the newer one goes on";
      EXPECT_EQ(events.game[0]["running"], true);
      EXPECT_EQ(events.game[1]["running"], true);
    }
    EXPECT_EQ(entry(), newest);
    EXPECT_TRUE(app->with_state([](AppState& s) { return game_is_running(s, "game"); }));
    force_quit(*app, "game");
    auto all = events.wait_count(3);
    ASSERT_TRUE(all) << "the newer run has an end of its own";
    EXPECT_EQ((*all)[2], (json::Value{{"game", "game"}, {"running", false}, {"exit_code", 1}, {"error", nullptr}}));
    EXPECT_TRUE(eventually([&] { return app->app_threads() == 0 && running_entries() == 0; }));
  }
}

// The old run's end is on its way to a page that takes it slowly when a
// newer start begins: the newer run's start still comes after it.
TEST_P(PlayInEachJobForm, ANewerRunsStartComesAfterTheEndOfTheRunBeforeIt) {
  install();
  set_game_settings({std::nullopt, "--exit 4", {}, std::nullopt});
  events.hold_next_end();
  ASSERT_TRUE(start_game(*app, "game"));
  ASSERT_TRUE(events.wait_end_held());
  ASSERT_EQ(running_entries(), 0u) << "the old run is out of the table";

  set_game_settings({std::nullopt, "--run", {}, std::nullopt});
  std::atomic<pid_t> start_thread{0};
  auto start = std::async(std::launch::async, [&] {
    start_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    return start_game(*app, "game");
  });
  ASSERT_TRUE(eventually([&] {
    auto game = entry();
    if (!game) return false;
    std::lock_guard lock(game->lock);
    return game->process.has_value();
  })) << "the newer run was launched";
  // Launched, the start has nothing left to do but announce itself: either
  // it announces and returns, or it sleeps on the lock that orders the
  // game's events, which the old run's end holds.
  ASSERT_TRUE(eventually([&] {
    return start.wait_for(0s) == std::future_status::ready || events.count() >= 2 ||
           sleeps_on(start_thread, game_event_order());
  }));
  EXPECT_EQ(events.count(), 1u) << "the newer run announced before the old run's end";
  EXPECT_NE(start.wait_for(0s), std::future_status::ready) << "the newer start did not wait for the old run's end";
  events.release_end();
  auto result = start.get();
  ASSERT_TRUE(result) << result.error().message;
  auto seen = events.wait_count(3);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)[0]["running"], true);
  EXPECT_EQ((*seen)[1], (json::Value{{"game", "game"}, {"running", false}, {"exit_code", 4}, {"error", nullptr}}));
  EXPECT_EQ((*seen)[2], (json::Value{{"game", "game"}, {"running", true}, {"exit_code", nullptr}, {"error", nullptr}}));
  force_quit(*app, "game");
  ASSERT_TRUE(events.wait_count(4));
}

// Games as they ship: a launch script that finds its own folder from its
// own path ($0, BASH_SOURCE, __file__) and reads a file there, or runs the
// program beside it. Each is started with a path to itself that it can use,
// with openat2 and where a sandbox refuses it, and the game that goes on
// (sleep, which each script execs in the end) holds nothing of the
// launcher's beside its standard streams.
TEST_P(PlayInEachJobForm, ALaunchScriptFindsItsOwnFolderByItsOwnPath) {
  struct Game {
    std::string kind;
    std::string exe;
    std::string script;
  };
  const Game games[] = {
      {"sh", "bin/start.sh",
       "#!/bin/sh\necho \"self=$0\"\ncd \"$(dirname \"$0\")\"\ncat beside.txt\nexec sleep 600\n"},
      {"bash", "bin/start.bash",
       "#!/bin/bash\necho \"self=${BASH_SOURCE[0]}\"\ncat \"$(dirname \"${BASH_SOURCE[0]}\")/beside.txt\"\nexec sleep 600\n"},
      {"python", "bin/start.py",
       "#!/usr/bin/env python3\nimport os, sys\nprint('self=' + __file__)\n"
       "print(open(os.path.join(os.path.dirname(__file__), 'beside.txt')).read(), end='')\n"
       "sys.stdout.flush()\nos.execvp('sleep', ['sleep', '600'])\n"},
      {"a start.sh that runs the program beside it", "start.sh",
       "#!/bin/sh\necho \"self=$0\"\nHERE=$(dirname \"$0\")\nexport LD_LIBRARY_PATH=\"$HERE/lib\"\n"
       "\"$HERE/bin/reader\" \"$HERE/bin/beside.txt\" || exit 9\nexec sleep 600\n"},
  };
  struct Resolver {
    const char* name;
    platform::Openat2Simulation simulation;
  };
  const Resolver resolvers[] = {{"openat2", platform::Openat2Simulation::real},
                                {"openat2 refused", platform::Openat2Simulation::refused}};
  struct RealResolver {
    ~RealResolver() { platform::simulate_openat2_for_testing(platform::Openat2Simulation::real); }
  } restore;
  for (const auto& resolver : resolvers) {
    platform::simulate_openat2_for_testing(resolver.simulation);
    for (const auto& game : games) {
      SCOPED_TRACE(game.kind + ", " + resolver.name);
      install(game.exe);
      write_file(install_dir() / game.exe, game.script);
      fs::permissions(install_dir() / game.exe, fs::perms::owner_all);
      write_file(install_dir() / "bin" / "beside.txt", "read beside the game\n");
      fs::copy_file("/bin/cat", install_dir() / "bin" / "reader", fs::copy_options::overwrite_existing);
      events.clear();
      // Python from the system, not from a user's own set-up.
      set_game_settings({std::nullopt, "", {{"PATH", "/usr/bin:/bin"}}, std::nullopt});
      auto started = start_game(*app, "game");
      ASSERT_TRUE(started) << started.error().message;
      const pid_t pid = first_pid();
      ASSERT_GT(pid, 0);
      const bool sleeping = eventually([&] { return read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; });
      std::set<std::string> descriptors;
      std::error_code listed;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", listed))
        descriptors.insert(fd.path().filename().string());
      const std::string log = read_file(log_file());
      force_quit(*app, "game");
      ASSERT_TRUE(events.wait_end());
      ASSERT_TRUE(eventually([&] { return app->app_threads() == 0 && running_entries() == 0; }));
      ASSERT_TRUE(sleeping) << "the script went on to its game:\n" << log;
      // Its own path as it sees it (from the game's working folder, the
      // install folder) names the installed file.
      const auto line_end = log.find('\n');
      ASSERT_TRUE(log.starts_with("self=") && line_end != std::string::npos) << log;
      const fs::path self = log.substr(5, line_end - 5);
      std::error_code same;
      EXPECT_TRUE(fs::equivalent(install_dir() / self, install_dir() / game.exe, same)) << self << same.message();
      EXPECT_EQ(log.substr(line_end + 1), "read beside the game\n");
      EXPECT_FALSE(listed) << listed.message();
      EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    }
  }
}

TEST_P(PlayInEachJobForm, ForceQuitOfAGameThatCannotDieYetAnswersAndItsEndComesWhenItDies) {
  auto freezer = Freezer::make("kel-test-" + temp.path().filename().string());
  if (!freezer) GTEST_SKIP() << "no cgroup v1 freezer here";
  install();
  // One child, then a plain wait: a shell frozen while it forks (in vfork,
  // its child not yet started) would never finish freezing.
  set_game_settings({std::nullopt, "--seconds 600", {}, std::nullopt});
  ASSERT_TRUE(start_game(*app, "game"));
  const pid_t game = first_pid();
  ASSERT_GT(game, 0);
  ASSERT_TRUE(eventually([&] { return !test::descendants_named(game, "sleep").empty(); }));
  ASSERT_TRUE(freezer->freeze(game));

  // The commands as the window calls them, inline ones on the calling thread.
  AsyncRuntime runtime{2};
  Dispatcher dispatcher{*app, runtime};
  register_commands(dispatcher);
  auto call = [&](const std::string& name) {
    auto answer = std::make_shared<test::FutureAnswer>();
    auto future = answer->future();
    if (!dispatcher.dispatch_command(name, json::Value::parse(R"({"id": "game"})"), answer)) return std::string("unknown");
    return future.get();
  };
  auto quit = std::async(std::launch::async, [&] { return call("force_quit"); });
  const bool answered = quit.wait_for(10s) == std::future_status::ready;
  if (!answered) freezer->thaw();  // lets a waiting force quit, and the test, end
  ASSERT_TRUE(answered) << "force quit waits for a game that cannot die yet";
  EXPECT_EQ(quit.get(), "ok:null");

  // The game lives on, frozen; everything else goes on.
  EXPECT_FALSE(ended(stat_line(game)));
  EXPECT_EQ(call("force_quit"), "ok:null") << "a second force quit is harmless";
  EXPECT_TRUE(call("app_info").starts_with("ok:{"));
  EXPECT_EQ(events.count(), 1u) << "no end while a process of the game lives";
  EXPECT_TRUE(app->with_state([](AppState& s) { return game_is_running(s, "game"); }));

  // Once it can die, it does, and its watcher reports the end.
  freezer->thaw();
  auto end = events.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (json::Value{{"game", "game"}, {"running", false}, {"exit_code", 1}, {"error", nullptr}}));
  EXPECT_EQ(requests_to("/end").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, PlayInEachJobForm,
                         ::testing::Values(platform::JobForm::control_group, platform::JobForm::process_group),
                         [](const auto& param_info) {
                           return param_info.param == platform::JobForm::control_group ? "ControlGroup" : "ProcessGroup";
                         });

TEST(SplitArgs, WordsQuotesAndWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"-a \"b c\"", {"-a", "b c"}},
      {"\"\"", {""}},
      {"'it''s'", {"its"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"\"it's\"", {"it's"}},
      {"a \"unclosed  rest \t", {"a", "unclosed  rest \t"}},
      {" \t\n\u3000\u00a0 ", {}},
      {"", {}},
      {"C:\\Games\\x.exe \\\"", {"C:\\Games\\x.exe", "\\"}},
      {"one\u2003two", {"one", "two"}},
      {"x'' y", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_args(c.text), c.words) << c.text;
}

TEST(GameEnvironment, LaterPairsReplaceByExactName) {
  EnvPairs inherited{{"A", "1"}, {"PATH", "/bin"}, {"b", "2"}};
  EnvPairs user{{"a", "lower"}, {"PATH", "/opt"}, {"KEL_GAME", "user"}};
  EnvPairs kel{{"KEL_GAME", "game"}};
  EXPECT_EQ(game_environment(inherited, user, kel),
            (EnvPairs{{"A", "1"}, {"PATH", "/opt"}, {"b", "2"}, {"a", "lower"}, {"KEL_GAME", "game"}}));
}

TEST(GamePaths, TheGameIdIsOneNameUnderTheDataFolder) {
  EXPECT_EQ(game_data_dir("/d", "game", -5), fs::path("/d/game-data/game/-5"));
  EXPECT_EQ(game_data_dir("/d", "game", 0), fs::path("/d/game-data/game/0"));
  EXPECT_EQ(game_log_path("/d", "game"), fs::path("/d/logs/game.log"));
  for (const char* bad : {"a/b", "..", "", "con", "x."}) {
    EXPECT_FALSE(game_data_dir("/d", bad, 1)) << bad;
    EXPECT_FALSE(game_log_path("/d", bad)) << bad;
  }
}

}  // namespace
