// Window media benchmark: what the launcher's window keeps after its page
// has shown a game's achievements with large icons and left them, against
// the same with small icons, side by side in one run, under a private Xvfb
// display and session bus.
//
// The devserver serves a catalogue of two games with --icons achievements
// each, every one with an icon of its own (an SVG picture, padded to its
// size): "large-icons" with icons of --large-kib, "small-icons" with icons of
// --small-kib. Each run is kel_bench_window_launcher --show-icons: the
// shipped start-up, already signed in, whose page is driven as a user
// would: the game's tile, its achievements tab until every icon shows, then
// back to the game's overview. Memory is read (PSS, USS and RSS of the UI
// process and of WebKit's web and network processes under it) once every
// icon shows and --settle seconds after the page has left them. Each round
// runs both games, one after the other (the order alternates), each alone:
// before each run the benchmark waits for other WebKit processes to end, and
// a run during which one ran is repeated and left out of the medians (PSS
// splits shared pages among every process that maps them).
//
// Figures, medians of the rounds (MB: 2^20 bytes): per process and in total,
// what the large icons leave above the small icons after the page has left
// them; target: the UI process's RSS at most 100 MB above (ratio to 100 MB
// at most 1.0), beside the media cache's bound that a full cache keeps.
//
//   kel_bench_window_media [--icons 300] [--large-kib 1024] [--small-kib 1] [--rounds 2] [--settle 10]
//                          [--attach "heaptrack -o FILE -p"]
//
// --attach runs a profiler against each launcher's UI process (its number
// appended to the command line) once the page has loaded, and gives it 20 s
// to attach before the icons are asked for. The UI process also says what
// its C allocator holds (in use, free but kept, mapped on their own) at both
// readings.
//
// Figures mean something only from an optimised build without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF
//   ninja -C build/bench kel_bench_window_media && build/bench/bench/kel_bench_window_media

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "bench_session.hpp"
#include "driven_window.hpp"
#include "icon_catalogue.hpp"
#include "icon_stage.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/launcher/media_cache.hpp"
#include "process_memory.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using kel::bench::DrivenWindow;
using kel::bench::Pages;
using kel::bench::ProcessMemory;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTargetMb = 100;
constexpr int kAttempts = 3;  // runs of a game per round, until one is alone
constexpr auto kAttachWait = std::chrono::seconds(20);  // for a profiler to attach

struct Options {
  int icons = 300;
  int large_kib = 1024;
  int small_kib = 1;
  int rounds = 2;
  int settle = 10;
  std::string attach;  // a profiler's command line, given the UI process's number
};

using Game = kel::bench::IconGame;

using Memory = std::map<std::string, ProcessMemory>;  // by role: "ui", "web", "network", ...

Memory read_tree(pid_t pid) {
  Memory out;
  std::map<std::string, int> seen;
  for (pid_t p : kel::bench::process_tree(pid)) {
    ProcessMemory memory = kel::bench::read_process_memory(p);
    if (memory.name.empty()) continue;
    std::string role = kel::bench::role_of(memory.name, p == pid);
    if (++seen[role] > 1) role += fmt::format(" {}", seen[role]);
    out.emplace(role, std::move(memory));
  }
  return out;
}

struct Run {
  const Game* game = nullptr;
  int shown = 0;
  double seconds = 0;  // from the start to every icon shown
  Memory while_shown, after;
  std::string malloc_shown, malloc_after;  // what the UI process's C allocator said
  std::vector<pid_t> others;  // WebKit processes of other programs during the run
  std::string error;
};

Run run_once(const Game& game, const std::string& server, const std::vector<std::string>& env, int settle,
             const std::string& attach) {
  Run run;
  run.game = &game;
  run.others = kel::bench::wait_until_alone();
  if (!run.others.empty()) {
    run.error = "other WebKit processes did not end: " + kel::bench::pid_list(run.others);
    return run;
  }
  int quiet = ::open("/dev/null", O_WRONLY);
  const auto start = Clock::now();
  DrivenWindow launcher = DrivenWindow::start({KEL_BENCH_LAUNCHER, "--show-icons", game.id, server}, env, quiet);
  ::close(quiet);
  std::vector<pid_t> tree = {launcher.pid};
  pid_t attached = -1;
  std::string line;
  if (launcher.pid < 0) {
    run.error = "cannot start the launcher";
  } else if (line = launcher.line(); line != "ready") {
    run.error = line.empty() ? "the page did not load" : line;
  } else {
    if (!attach.empty()) {
      // A profiler that attaches to the running UI process, before the icons.
      std::vector<std::string> argv = kel::bench::words(attach);
      argv.push_back(std::to_string(launcher.pid));
      attached = kel::bench::spawn(argv, env);
      std::this_thread::sleep_for(kAttachWait);
    }
    if (line = launcher.step("show"); !line.starts_with("shown ")) {
      run.error = line.empty() ? "the icons did not show" : line;
    } else {
      run.shown = std::atoi(line.c_str() + 6);
      run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      run.while_shown = read_tree(launcher.pid);
      run.malloc_shown = launcher.step("malloc");
      if (line = launcher.step("leave"); line != "left") {
        run.error = line.empty() ? "the page did not leave the icons" : line;
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        run.after = read_tree(launcher.pid);
        run.malloc_after = launcher.step("malloc");
        for (const auto& [role, m] : run.after) tree.push_back(m.pid);
        run.others = kel::bench::other_webkit_processes(tree);
      }
    }
  }
  launcher.close_input();
  if (launcher.pid > 0) kel::bench::end_program(launcher.pid, tree);
  if (attached > 0) ::waitpid(attached, nullptr, 0);
  return run;
}

double mb(long kb) { return kb / 1024.0; }

Pages total_of(const Memory& memory) {
  Pages total;
  for (const auto& [role, m] : memory) total += m.total;
  return total;
}

void print_memory(const char* when, const Memory& memory) {
  fmt::print("    {}:\n", when);
  for (const auto& [role, m] : memory)
    fmt::print("      {:<8} PSS {:7.1f}  USS {:7.1f}  RSS {:7.1f}\n", role, mb(m.total.pss), mb(m.total.uss),
               mb(m.total.rss));
  const Pages total = total_of(memory);
  fmt::print("      {:<8} PSS {:7.1f}  USS {:7.1f}  RSS {:7.1f}\n", "total", mb(total.pss), mb(total.uss),
             mb(total.rss));
}

void print_run(int round, const Run& run, const Options& options) {
  if (!run.error.empty()) {
    fmt::print("round {}, {}: {}\n", round, run.game->id, run.error);
    return;
  }
  fmt::print("round {}, {}: {} icons of {} KiB shown {:.1f} s after the start{}\n", round, run.game->id, run.shown,
             run.game->kib, run.seconds,
             run.others.empty() ? "" : "; NOT alone: other WebKit processes " + kel::bench::pid_list(run.others) +
                                           "; left out");
  print_memory("every icon shown", run.while_shown);
  fmt::print("      UI process's {}\n", run.malloc_shown);
  print_memory(fmt::format("{} s after the page left them", options.settle).c_str(), run.after);
  fmt::print("      UI process's {}\n", run.malloc_after);
}

// Medians over the runs of one game, in MB, of one process role ("total": all of them).
struct Figures {
  double pss = 0, uss = 0, rss = 0;
};

Figures figures(const std::vector<Run>& runs, const std::string& role) {
  std::vector<double> pss, uss, rss;
  for (const Run& run : runs) {
    Pages pages;
    if (role == "total") {
      pages = total_of(run.after);
    } else if (auto it = run.after.find(role); it != run.after.end()) {
      pages = it->second.total;
    }
    pss.push_back(mb(pages.pss));
    uss.push_back(mb(pages.uss));
    rss.push_back(mb(pages.rss));
  }
  return {kel::bench::median(pss), kel::bench::median(uss), kel::bench::median(rss)};
}

void print_summary(const std::vector<Run>& large, const std::vector<Run>& small, const Options& options) {
  fmt::print("\nafter the page left {} icons: medians of {} large-icon and {} small-icon runs (MB)\n", options.icons,
             large.size(), small.size());
  fmt::print("  {:<8} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "process", "small", "large", "above",
             "small", "large", "above", "small", "large", "above");
  fmt::print("  {:<8} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "", "RSS", "RSS", "RSS", "PSS", "PSS",
             "PSS", "USS", "USS", "USS");
  for (const char* role : {"ui", "web", "network", "total"}) {
    const Figures s = figures(small, role), l = figures(large, role);
    fmt::print("  {:<8} {:9.1f} {:9.1f} {:+9.1f} {:9.1f} {:9.1f} {:+9.1f} {:9.1f} {:9.1f} {:+9.1f}\n", role, s.rss,
               l.rss, l.rss - s.rss, s.pss, l.pss, l.pss - s.pss, s.uss, l.uss, l.uss - s.uss);
  }
  const Figures s = figures(small, "ui"), l = figures(large, "ui");
  fmt::print("UI process: {:+.1f} MB RSS above the small icons' {:.1f} MB; ratio to the {:.0f} MB target {:.2f} (at "
             "most 1.0); the media cache's bound is {:.0f} MB\n",
             l.rss - s.rss, s.rss, kTargetMb, (l.rss - s.rss) / kTargetMb,
             kel::launcher::MediaCache::kDefaultLimit / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!kel::bench::read_options(argc, argv,
                                {{"--icons", &options.icons, 1},
                                 {"--large-kib", &options.large_kib, 1},
                                 {"--small-kib", &options.small_kib, 1},
                                 {"--rounds", &options.rounds, 1},
                                 {"--settle", &options.settle, 0}},
                                {{"--attach", &options.attach}})) {
    std::fprintf(stderr, "usage: kel_bench_window_media [--icons N] [--large-kib N] [--small-kib N] [--rounds N] "
                         "[--settle SECONDS] [--attach COMMAND]\n");
    return 2;
  }
  fmt::print("load average (1 min) at start: {}\n", kel::bench::load_average());

  const std::vector<Game> games = {{"small-icons", options.small_kib}, {"large-icons", options.large_kib}};
  auto stage = kel::bench::IconStage::open("kel-bench-media", options.icons, games, KEL_BENCH_LAUNCHER);
  if (!stage) {
    std::fprintf(stderr, "%s\n", stage.error().c_str());
    return 1;
  }
  const fs::path& root = (*stage)->root;
  auto& server = (*stage)->server;
  const std::vector<std::string>& env = (*stage)->env;

  std::vector<Run> small, large;
  bool failed = false;
  for (int round = 1; round <= options.rounds; ++round) {
    std::vector<const Game*> order = {&games[0], &games[1]};
    if (round % 2 == 0) std::swap(order[0], order[1]);
    for (const Game* game : order) {
      for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        Run run = run_once(*game, server->base_url(), env, options.settle, options.attach);
        print_run(round, run, options);
        if (!run.error.empty()) {
          failed = true;
          break;
        }
        if (!run.others.empty()) continue;
        (game == &games[0] ? small : large).push_back(std::move(run));
        break;
      }
    }
  }
  server->stop();
  fs::remove_all(root);
  if (small.empty() || large.empty()) return 1;
  print_summary(large, small, options);
  fmt::print("load average (1 min) at end: {}\n", kel::bench::load_average());
  return failed ? 1 : 0;
}
