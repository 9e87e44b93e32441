// Window icons benchmark: the launcher's UI process while its page loads a
// game's achievements with many large icons, against bare GTK 3 + WebKitGTK
// 4.1 windows whose page asks for the same data URLs through the same kind of
// script-message reply, side by side in one run, under a private Xvfb display
// and session bus.
//
// The devserver serves one game, "icons", with --icons achievements, each
// with an icon of its own of --kib KiB (an SVG picture, padded to its size).
// The launcher is kel_bench_window_launcher --show-icons: the shipped
// start-up, already signed in, whose page is driven as a user would (the
// game's tile, its achievements tab until every icon shows, then back to the
// game's overview). The bare windows are kel_bench_window_icons_floor, given
// the devserver's media files, whose page asks for every icon at once:
//   - floor: each answer is handed on as soon as it is asked for, the design
//     as it stands on its own;
//   - least: one answer at a time, the next once the page's load of the last
//     one's data URL has ended, the least that WebKit keeps of such answers.
// WebKit reports each load of a data URL to the UI process with the whole
// URL; what the UI process has not yet taken up of those reports is what
// the floor piles up. Each round runs the three, one after the other (the
// order alternates); before each run the benchmark waits a while for other
// WebKit processes to end, and says so when one ran beside it (its PSS is
// then low; RSS and USS of the UI process do not move).
//
// Per run: the UI process's memory (RSS, PSS, USS) once the page has loaded
// (the start), its peak from the first icon asked for until the reading
// after, sampled every --every-ms, and --settle seconds after the page has
// left the icons (after); and what its C allocator holds once every icon
// shows and after. Then, as medians of the rounds (MB: 2^20 bytes), the rise
// above the start at the peak and after, the launcher's as ratios to the
// floor's and the least's, and the launcher's peak rise as a ratio to its
// 256 MB target (at most 1.0). After, the launcher keeps what its media
// cache holds (its bound is printed beside).
//
//   kel_bench_window_icons [--icons 1000] [--kib 1024] [--rounds 2] [--settle 30] [--every-ms 50]
//                          [--env NAME=VALUE] [--log FILE] [--only launcher|floor|least] [--attach COMMAND]
//
// For a diagnosis: --env adds a variable to both programs' environment (such
// as JSC_logGC=1, or Malloc=1, which sends WebKit's own allocations to the C
// allocator); --log appends their standard error to FILE; --attach runs a
// profiler against each UI process (its number appended to the command
// line) once the page has loaded, and gives it 20 s to attach.
//
// Figures mean something only from an optimised build without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF
//   ninja -C build/bench kel_bench_window_icons && build/bench/bench/kel_bench_window_icons

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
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
#include "memory_sampler.hpp"
#include "process_memory.hpp"
#include "support/processes.hpp"

namespace fs = std::filesystem;
using kel::bench::DrivenWindow;
using kel::bench::Pages;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTargetMb = 256;
constexpr int kAttempts = 3;                         // runs of a program per round, until one is alone
constexpr auto kStartSettle = std::chrono::seconds(3);  // after the page has loaded, before the start
constexpr auto kAttachWait = std::chrono::seconds(20);  // for a profiler to attach
constexpr const char* kGame = "icons";
constexpr const char* kContentType = "image/svg+xml";  // what the devserver sends for .svg

struct Options {
  int icons = 1000;
  int kib = 1024;
  int rounds = 2;
  int settle = 30;
  int every_ms = 50;
  std::string env;   // NAME=VALUE for both programs
  std::string log;   // their standard error, appended
  std::string only;  // "launcher", "floor" or "least"
  std::string attach;  // a profiler's command line, given the UI process's number
};

enum class Program { launcher, floor, least };
constexpr Program kPrograms[] = {Program::launcher, Program::floor, Program::least};

const char* name_of(Program p) {
  switch (p) {
    case Program::launcher: return "launcher";
    case Program::floor: return "floor";
    case Program::least: return "least";
  }
  return "";
}

struct Run {
  Program program = Program::launcher;
  int shown = 0;
  double seconds = 0;  // from the first icon asked for to every icon shown
  Pages start, peak, after;
  int samples = 0;
  std::string malloc_shown, malloc_after;
  std::vector<pid_t> others;  // WebKit processes of other programs during the run
  std::string error;
};

double mb(long kb) { return kb / 1024.0; }

Run run_once(Program program, const std::string& server, const fs::path& media, const std::vector<std::string>& env,
             const Options& options) {
  Run run;
  run.program = program;
  run.others = kel::bench::wait_until_alone();
  const int log = options.log.empty() ? ::open("/dev/null", O_WRONLY)
                                      : ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> argv = {KEL_BENCH_ICONS_FLOOR, media.string(), kContentType};
  if (program == Program::launcher) argv = {KEL_BENCH_LAUNCHER, "--show-icons", kGame, server};
  if (program == Program::least) argv.push_back("one-at-a-time");
  DrivenWindow window = DrivenWindow::start(argv, env, log);
  ::close(log);
  std::vector<pid_t> tree = {window.pid};
  pid_t attached = -1;
  std::string line;
  if (window.pid < 0) {
    run.error = "cannot start it";
  } else if (line = window.line(); line != "ready") {
    run.error = line.empty() ? "the page did not load" : line;
  } else {
    if (!options.attach.empty()) {
      std::vector<std::string> profiler = kel::bench::words(options.attach);
      profiler.push_back(std::to_string(window.pid));
      attached = kel::bench::spawn(profiler, env);
      std::this_thread::sleep_for(kAttachWait);
    }
    std::this_thread::sleep_for(kStartSettle);
    run.start = kel::bench::read_rollup(window.pid);
    auto sampler = std::make_unique<kel::bench::MemorySampler>(window.pid, std::chrono::milliseconds(options.every_ms));
    const auto asked = Clock::now();
    if (line = window.step("show"); !line.starts_with("shown ")) {
      run.error = line.empty() ? "the icons did not show" : line;
    } else {
      run.shown = std::atoi(line.c_str() + 6);
      run.seconds = std::chrono::duration<double>(Clock::now() - asked).count();
      run.malloc_shown = window.step("malloc");
      if (line = window.step("leave"); line != "left") {
        run.error = line.empty() ? "the page did not leave the icons" : line;
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(options.settle));
        run.after = kel::bench::read_rollup(window.pid);
        run.malloc_after = window.step("malloc");
        run.peak = sampler->take_peak();
        run.samples = sampler->samples();
        for (pid_t p : kel::bench::process_tree(window.pid)) tree.push_back(p);
        auto others = kel::bench::other_webkit_processes(tree);
        run.others.insert(run.others.end(), others.begin(), others.end());
      }
    }
  }
  window.close_input();
  if (window.pid > 0) kel::bench::end_program(window.pid, tree);
  if (attached > 0) ::waitpid(attached, nullptr, 0);
  return run;
}

void print_pages(const char* when, const Pages& p, const Pages& start) {
  fmt::print("    {:<34} RSS {:7.1f} ({:+7.1f})  PSS {:7.1f} ({:+7.1f})  USS {:7.1f} ({:+7.1f})\n", when, mb(p.rss),
             mb(p.rss - start.rss), mb(p.pss), mb(p.pss - start.pss), mb(p.uss), mb(p.uss - start.uss));
}

void print_run(int round, const Run& run, const Options& options) {
  if (!run.error.empty()) {
    fmt::print("round {}, {}: {}\n", round, name_of(run.program), run.error);
    return;
  }
  fmt::print("round {}, {}: {} icons of {} KiB shown {:.1f} s after the first was asked for{}\n", round,
             name_of(run.program), run.shown, options.kib, run.seconds,
             run.others.empty() ? "" : "; NOT alone: other WebKit processes " + kel::bench::pid_list(run.others));
  fmt::print("    UI process, MB (above the start):\n");
  print_pages("start (page loaded)", run.start, run.start);
  print_pages(fmt::format("peak ({} samples)", run.samples).c_str(), run.peak, run.start);
  print_pages(fmt::format("{} s after the page left them", options.settle).c_str(), run.after, run.start);
  if (!run.malloc_shown.empty()) fmt::print("    C allocator, every icon shown: {}\n", run.malloc_shown);
  if (!run.malloc_after.empty()) fmt::print("    C allocator, after: {}\n", run.malloc_after);
}

struct Figures {
  double start = 0, peak_rise = 0, after_rise = 0;
};

// Medians of one program's runs, in MB, of one measure (RSS, PSS or USS).
Figures figures(const std::vector<Run>& runs, long Pages::*measure) {
  std::vector<double> start, peak, after;
  for (const Run& run : runs) {
    start.push_back(mb(run.start.*measure));
    peak.push_back(mb(run.peak.*measure - run.start.*measure));
    after.push_back(mb(run.after.*measure - run.start.*measure));
  }
  return {kel::bench::median(start), kel::bench::median(peak), kel::bench::median(after)};
}

std::string ratio(double ours, double floor) {
  if (floor <= 0.05) return "n/a";
  return fmt::format("{:.2f}", ours / floor);
}

void print_summary(const std::vector<Run> (&runs)[3], const Options& options) {
  const std::vector<Run>& launcher = runs[0];
  fmt::print("\nUI process while {} icons of {} KiB load, and {} s after the page left them: medians of {} launcher, "
             "{} floor and {} least runs, MB above each one's start\n",
             options.icons, options.kib, options.settle, runs[0].size(), runs[1].size(), runs[2].size());
  fmt::print("  {:<5} {:>8} | {:>9} {:>9} {:>6} {:>9} {:>6} | {:>9} {:>9} {:>6} {:>9} {:>6}\n", "", "start",
             "launcher", "floor", "ratio", "least", "ratio", "launcher", "floor", "ratio", "least", "ratio");
  fmt::print("  {:<5} {:>8} | {:>9} {:>9} {:>6} {:>9} {:>6} | {:>9} {:>9} {:>6} {:>9} {:>6}\n", "", "launcher", "peak",
             "peak", "", "peak", "", "after", "after", "", "after", "");
  const std::pair<const char*, long Pages::*> measures[] = {
      {"RSS", &Pages::rss}, {"USS", &Pages::uss}, {"PSS", &Pages::pss}};
  for (const auto& [label, measure] : measures) {
    const Figures l = figures(runs[0], measure), f = figures(runs[1], measure), least = figures(runs[2], measure);
    fmt::print("  {:<5} {:8.1f} | {:+9.1f} {:+9.1f} {:>6} {:+9.1f} {:>6} | {:+9.1f} {:+9.1f} {:>6} {:+9.1f} {:>6}\n",
               label, l.start, l.peak_rise, f.peak_rise, ratio(l.peak_rise, f.peak_rise), least.peak_rise,
               ratio(l.peak_rise, least.peak_rise), l.after_rise, f.after_rise, ratio(l.after_rise, f.after_rise),
               least.after_rise, ratio(l.after_rise, least.after_rise));
  }
  fmt::print("  floor: every answer as soon as it is asked for; least: one answer at a time, the next once its image "
             "has loaded\n");
  auto seconds = [](const std::vector<Run>& of) {
    std::vector<double> s;
    for (const Run& run : of) s.push_back(run.seconds);
    return kel::bench::median(s);
  };
  fmt::print("every icon shown after {:.1f} s (floor {:.1f} s, least {:.1f} s)\n", seconds(runs[0]), seconds(runs[1]),
             seconds(runs[2]));
  if (launcher.empty()) return;
  const Figures rss = figures(launcher, &Pages::rss);
  fmt::print("launcher's UI process: peak {:+.1f} MB RSS above its start; ratio to the {:.0f} MB target {:.2f} (at "
             "most 1.0); after, the media cache keeps up to {:.0f} MB\n",
             rss.peak_rise, kTargetMb, rss.peak_rise / kTargetMb,
             kel::launcher::MediaCache::kDefaultLimit / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!kel::bench::read_options(argc, argv,
                                {{"--icons", &options.icons, 1},
                                 {"--kib", &options.kib, 1},
                                 {"--rounds", &options.rounds, 1},
                                 {"--settle", &options.settle, 0},
                                 {"--every-ms", &options.every_ms, 10}},
                                {{"--env", &options.env}, {"--log", &options.log}, {"--only", &options.only},
                                 {"--attach", &options.attach}}) ||
      (!options.only.empty() && options.only != "launcher" && options.only != "floor" && options.only != "least")) {
    std::fprintf(stderr, "usage: kel_bench_window_icons [--icons N] [--kib N] [--rounds N] [--settle SECONDS] "
                         "[--every-ms N] [--env NAME=VALUE] [--log FILE] [--only launcher|floor|least] "
                         "[--attach COMMAND]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a program that ended early is seen by its missing answer
  fmt::print("load average (1 min) at start: {}\n", kel::bench::load_average());

  auto stage = kel::bench::IconStage::open("kel-bench-icons", options.icons, {{kGame, options.kib}}, KEL_BENCH_LAUNCHER);
  if (!stage) {
    std::fprintf(stderr, "%s\n", stage.error().c_str());
    return 1;
  }
  const fs::path& root = (*stage)->root;
  auto& server = (*stage)->server;
  std::vector<std::string> env = (*stage)->env;
  if (!options.env.empty()) env.push_back(options.env);

  std::vector<Run> runs[3];  // by program
  bool failed = false;
  for (int round = 1; round <= options.rounds && !failed; ++round) {
    std::vector<Program> order(std::begin(kPrograms), std::end(kPrograms));
    if (round % 2 == 0) std::reverse(order.begin(), order.end());
    for (Program program : order) {
      if (!options.only.empty() && options.only != name_of(program)) continue;
      for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        Run run = run_once(program, server->base_url(), root / "catalogue" / "media", env, options);
        print_run(round, run, options);
        if (!run.error.empty()) {
          failed = true;
          break;
        }
        // RSS and USS hold whatever else runs; PSS does not, so a run beside
        // another WebKit program is tried again, and kept when none is alone.
        if (!run.others.empty() && attempt < kAttempts) continue;
        runs[static_cast<int>(program)].push_back(std::move(run));
        break;
      }
    }
  }
  server->stop();
  fs::remove_all(root);
  print_summary(runs, options);
  fmt::print("load average (1 min) at end: {}\n", kel::bench::load_average());
  return failed || (runs[0].empty() && runs[1].empty() && runs[2].empty()) ? 1 : 0;
}
