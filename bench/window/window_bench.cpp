// Window benchmark: the launcher's window against the floor of its own stack,
// side by side in one run, under a private Xvfb display and session bus.
//
// The launcher is kel_bench_window_launcher: the shipped start-up with the
// devserver's address (its demo catalogue on loopback), already signed in,
// so the library is the first view. The floor is kel_bench_window_floor: a
// bare GTK 3 + WebKitGTK 4.1 window with the launcher's web-view settings,
// 1180 x 760, showing a one-line page. Each round runs both, one after the
// other (the order alternates), each alone: PSS splits shared pages among
// every process that maps them, so a WebKit program running anywhere else
// lowers both figures. Before each run the benchmark waits for other WebKit
// processes to end; a run during which one ran is shown with their ids,
// repeated, and left out of the medians. USS (private pages) does not move
// with what else runs; PSS also moves a little with other programs that map
// the same libraries (GTK, libcurl, OpenSSL), so read the two side by side.
//
// Per run it prints the time from the start of the process to the first
// painted view, read from the window's pixels (XGetImage) until the first
// game tile's coloured square shows in the sidebar (the floor's page has a
// square in the same place), and, some seconds later, PSS, USS (private
// pages) and RSS of the UI process and of every process under it (WebKit's
// web and network processes). Then, as medians of the rounds:
//   - per process (UI against UI, web against web, network against network)
//     and in total, the launcher's PSS and USS as ratios to the floor's;
//     target: total PSS at most 1.10x the floor's;
//   - per process, what lies above the floor by mapping group (each library
//     or mapped file, heap, thread stacks, malloc arenas, shared memory,
//     other anonymous memory; see process_memory.hpp);
//   - the first library paint as a ratio to its 1.5 s target (on a quiet
//     8-core machine), beside the floor's first paint.
// The machine's 1-minute load is printed at the start and the end: the paint
// time means little when other work competes. MB here: 2^20 bytes.
//
//   kel_bench_window [--rounds 3] [--settle 5] [--keep]
//
// Figures mean something only from an optimised build without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF
//   ninja -C build/bench kel_bench_window && build/bench/bench/kel_bench_window

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kel/devserver/testing/devserver_process.hpp"
#include "../bench_support.hpp"
#include "bench_session.hpp"
#include "process_memory.hpp"
#include "support/private_desktop.hpp"
#include "support/processes.hpp"
#include "support/x11_window.hpp"

namespace fs = std::filesystem;
namespace dt = kel::devserver::testing;
using kel::bench::Pages;
using kel::bench::ProcessMemory;
using Clock = std::chrono::steady_clock;
using kel::bench::current_environment;
using kel::bench::load_average;
using kel::bench::median;
using kel::bench::pid_list;
using kel::bench::SessionBus;
using kel::bench::spawn;
using kel::bench::wait_until_alone;

namespace {

constexpr double kPaintTargetMs = 1500;
constexpr double kFloorTarget = 1.10;
constexpr auto kPaintLimit = std::chrono::seconds(60);
constexpr int kAttempts = 3;  // runs of a program per round, until one is alone
constexpr double kLineLimitMb = 0.1;  // breakdown lines below this are summed

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double mb(long kb) { return kb / 1024.0; }

// ---- the screen ----

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The first tile's square: 38 px at about (16, 64) in the 260 px sidebar, in
// the game's hue (blue for the demo game) on the sidebar's near-black. Looks
// at the sidebar's top left and counts strongly blue pixels.
bool first_tile_shows(Display* display, Window window) {
  constexpr int kX = 0, kY = 40, kWidth = 120, kHeight = 120;
  XImage* image = XGetImage(display, window, kX, kY, kWidth, kHeight, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  int blue = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      int r = static_cast<int>((pixel & image->red_mask) >> 16);
      int g = static_cast<int>((pixel & image->green_mask) >> 8);
      int b = static_cast<int>(pixel & image->blue_mask);
      if (b > 110 && b > r + 60 && b > g + 20) ++blue;
    }
  }
  XDestroyImage(image);
  return blue >= 400;  // of the square's 1444
}

// ---- one run of one program ----

struct Program {
  std::string label;  // "floor" or "launcher"
  std::vector<std::string> argv;
  std::string title;  // of its window
};

struct Run {
  double window_ms = -1;  // the window on screen
  double paint_ms = -1;   // the first tile painted
  std::map<std::string, ProcessMemory> processes;  // by role: "ui", "web", "network", ...
  std::vector<pid_t> others_before, others_during;  // WebKit processes of other programs
  std::string error;
};

Run run_once(const Program& program, const std::vector<std::string>& env, const std::string& display_name,
             int settle_seconds) {
  Run run;
  run.others_before = wait_until_alone();
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    run.error = "cannot open the display";
    return run;
  }
  int quiet = ::open("/dev/null", O_WRONLY);
  const auto start = Clock::now();
  pid_t pid = spawn(program.argv, env, quiet);
  ::close(quiet);
  if (pid < 0) {
    XCloseDisplay(display);
    run.error = "cannot start " + program.argv[0];
    return run;
  }
  Window window = 0;
  while (Clock::now() - start < kPaintLimit) {
    if (window == 0) {
      window = kel::test::find_viewable_window(display, program.title.c_str());
      if (window != 0) run.window_ms = ms_since(start);
    }
    if (window != 0 && first_tile_shows(display, window)) {
      run.paint_ms = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XCloseDisplay(display);
  std::vector<pid_t> tree = {pid};
  if (run.paint_ms < 0) {
    run.error = "the first view was not painted within 60 s";
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    tree = kel::bench::process_tree(pid);
    std::map<std::string, int> seen;
    for (pid_t p : tree) {
      ProcessMemory memory = kel::bench::read_process_memory(p);
      if (memory.name.empty()) continue;
      std::string role = kel::bench::role_of(memory.name, p == pid);
      if (++seen[role] > 1) role += fmt::format(" {}", seen[role]);
      run.processes.emplace(role, std::move(memory));
    }
    run.others_during = kel::bench::other_webkit_processes(tree);
  }
  kel::bench::end_program(pid, tree);
  return run;
}

void print_run(int round, const Program& program, const Run& run, int settle) {
  if (!run.others_before.empty())
    fmt::print("  note: other WebKit processes ran before this run and did not end: {}\n", pid_list(run.others_before));
  if (!run.error.empty()) {
    fmt::print("round {}, {}: {}\n", round, program.label, run.error);
    return;
  }
  fmt::print("round {}, {}: window shown {:.0f} ms, first view painted {:.0f} ms; {} s later ({}):\n", round,
             program.label, run.window_ms, run.paint_ms, settle,
             run.others_during.empty() ? "alone"
                                       : "NOT alone: other WebKit processes " + pid_list(run.others_during) +
                                             " lower its PSS; left out");
  fmt::print("    {:<10} {:>7} {:>7} {:>9} {:>9} {:>9}\n", "process", "pid", "threads", "PSS MB", "USS MB", "RSS MB");
  Pages total;
  for (const auto& [role, m] : run.processes) {
    fmt::print("    {:<10} {:>7} {:>7} {:9.1f} {:9.1f} {:9.1f}\n", role, m.pid, m.threads, mb(m.total.pss),
               mb(m.total.uss), mb(m.total.rss));
    total += m.total;
  }
  fmt::print("    {:<10} {:>7} {:>7} {:9.1f} {:9.1f} {:9.1f}\n", "total", "", "", mb(total.pss), mb(total.uss),
             mb(total.rss));
}

// ---- the summary ----

// Medians over the runs, in MB, of one figure of each process role.
struct Figures {
  double pss = 0, uss = 0, rss = 0, threads = 0;
};

template <class Pick>
Figures median_of(const std::vector<Run>& runs, Pick pick) {
  std::vector<double> pss, uss, rss, threads;
  for (const auto& run : runs) {
    auto [pages, thread_count] = pick(run);
    pss.push_back(mb(pages.pss));
    uss.push_back(mb(pages.uss));
    rss.push_back(mb(pages.rss));
    threads.push_back(thread_count);
  }
  return {median(pss), median(uss), median(rss), median(threads)};
}

Figures process_figures(const std::vector<Run>& runs, const std::string& role) {
  return median_of(runs, [&](const Run& run) {
    auto it = run.processes.find(role);
    return it == run.processes.end() ? std::pair{Pages{}, 0} : std::pair{it->second.total, it->second.threads};
  });
}

Figures total_figures(const std::vector<Run>& runs) {
  return median_of(runs, [](const Run& run) {
    Pages total;
    int threads = 0;
    for (const auto& [role, m] : run.processes) {
      total += m.total;
      threads += m.threads;
    }
    return std::pair{total, threads};
  });
}

Figures group_figures(const std::vector<Run>& runs, const std::string& role, const std::string& group) {
  return median_of(runs, [&](const Run& run) {
    auto it = run.processes.find(role);
    if (it == run.processes.end()) return std::pair{Pages{}, 0};
    auto g = it->second.groups.find(group);
    return std::pair{g == it->second.groups.end() ? Pages{} : g->second, 0};
  });
}

std::string ratio(double value, double floor) { return floor > 0 ? fmt::format("{:.2f}", value / floor) : "-"; }

void print_process_line(const std::string& name, const Figures& f, const Figures& l) {
  fmt::print("  {:<10} {:7.0f} {:8.1f} {:8.1f} {:7.0f} {:8.1f} {:8.1f} {:>7} {:>7}\n", name, f.threads, f.pss, f.uss,
             l.threads, l.pss, l.uss, ratio(l.pss, f.pss), ratio(l.uss, f.uss));
}

bool maps_group(const std::vector<Run>& runs, const std::string& role, const std::string& group) {
  return std::any_of(runs.begin(), runs.end(), [&](const Run& run) {
    auto it = run.processes.find(role);
    return it != run.processes.end() && it->second.groups.contains(group);
  });
}

// What one process of the launcher holds above (or below) the same process
// of the floor, group by group, largest PSS difference first.
void print_breakdown(const std::string& role, const std::vector<Run>& floors, const std::vector<Run>& launchers) {
  std::set<std::string> names;
  for (const auto* runs : {&floors, &launchers}) {
    for (const auto& run : *runs) {
      if (auto it = run.processes.find(role); it != run.processes.end())
        for (const auto& [group, pages] : it->second.groups) names.insert(group);
    }
  }
  struct Line {
    std::string group;
    Figures floor, launcher;
    std::string note;
  };
  std::vector<Line> lines;
  for (const auto& group : names) {
    Line line{group, group_figures(floors, role, group), group_figures(launchers, role, group), ""};
    if (!maps_group(floors, role, group)) line.note = "launcher only";
    if (!maps_group(launchers, role, group)) line.note = "floor only";
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.launcher.pss - a.floor.pss > b.launcher.pss - b.floor.pss;
  });
  const Figures f = process_figures(floors, role), l = process_figures(launchers, role);
  fmt::print("\n{} process: launcher {:.1f} MB PSS / {:.1f} MB USS, floor {:.1f} / {:.1f}, above the floor {:+.1f} / "
             "{:+.1f}; by mapping group:\n",
             role, l.pss, l.uss, f.pss, f.uss, l.pss - f.pss, l.uss - f.uss);
  fmt::print("  {:<44} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8}\n", "group", "floor", "launcher", "above", "floor",
             "launcher", "above");
  fmt::print("  {:<44} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8}\n", "", "PSS", "PSS", "PSS", "USS", "USS", "USS");
  Figures rest_floor, rest_launcher;
  int rest = 0;
  for (const auto& line : lines) {
    const double above_pss = line.launcher.pss - line.floor.pss, above_uss = line.launcher.uss - line.floor.uss;
    if (std::fabs(above_pss) < kLineLimitMb && std::fabs(above_uss) < kLineLimitMb) {
      rest_floor.pss += line.floor.pss;
      rest_floor.uss += line.floor.uss;
      rest_launcher.pss += line.launcher.pss;
      rest_launcher.uss += line.launcher.uss;
      ++rest;
      continue;
    }
    std::string name = line.group.size() > 44 ? line.group.substr(0, 41) + "..." : line.group;
    fmt::print("  {:<44} {:8.1f} {:8.1f} {:+8.1f} {:8.1f} {:8.1f} {:+8.1f}{}\n", name, line.floor.pss,
               line.launcher.pss, above_pss, line.floor.uss, line.launcher.uss, above_uss,
               line.note.empty() ? "" : "  (" + line.note + ")");
  }
  fmt::print("  {:<44} {:8.1f} {:8.1f} {:+8.1f} {:8.1f} {:8.1f} {:+8.1f}\n",
             fmt::format("{} groups each within 0.1 MB", rest), rest_floor.pss, rest_launcher.pss,
             rest_launcher.pss - rest_floor.pss, rest_floor.uss, rest_launcher.uss, rest_launcher.uss - rest_floor.uss);
}

void print_summary(const std::vector<Run>& floors, const std::vector<Run>& launchers) {
  std::set<std::string> roles;
  for (const auto* runs : {&floors, &launchers})
    for (const auto& run : *runs)
      for (const auto& [role, m] : run.processes) roles.insert(role);

  fmt::print("\nmedians of {} floor and {} launcher runs (MB):\n", floors.size(), launchers.size());
  fmt::print("  {:<10} {:>7} {:>8} {:>8} {:>7} {:>8} {:>8} {:>7} {:>7}\n", "", "floor", "floor", "floor",
             "launch.", "launcher", "launcher", "PSS", "USS");
  fmt::print("  {:<10} {:>7} {:>8} {:>8} {:>7} {:>8} {:>8} {:>7} {:>7}\n", "process", "threads", "PSS", "USS",
             "threads", "PSS", "USS", "ratio", "ratio");
  for (const auto& role : {"ui", "web", "network"})
    print_process_line(role, process_figures(floors, role), process_figures(launchers, role));
  for (const auto& role : roles)
    if (role != "ui" && role != "web" && role != "network")
      print_process_line(role, process_figures(floors, role), process_figures(launchers, role));
  const Figures f = total_figures(floors), l = total_figures(launchers);
  print_process_line("total", f, l);
  fmt::print("total PSS: launcher {:.1f} MB against the floor's {:.1f} MB, ratio {} (target at most {:.2f}); "
             "USS ratio {}\n",
             l.pss, f.pss, ratio(l.pss, f.pss), kFloorTarget, ratio(l.uss, f.uss));

  for (const auto& role : roles) print_breakdown(role, floors, launchers);

  std::vector<double> floor_paints, launcher_paints;
  for (const auto& run : floors) floor_paints.push_back(run.paint_ms);
  for (const auto& run : launchers) launcher_paints.push_back(run.paint_ms);
  const double paint = median(launcher_paints), floor_paint = median(floor_paints);
  fmt::print("\nfirst library paint, median of {}: {:.0f} ms; ratio to the {:.0f} ms target: {:.2f} (at most 1.0); "
             "the floor's first paint {:.0f} ms (launcher / floor {})\n",
             launcher_paints.size(), paint, kPaintTargetMs, paint / kPaintTargetMs, floor_paint,
             ratio(paint, floor_paint));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, settle = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--settle" && i + 1 < argc) {
      settle = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: kel_bench_window [--rounds N] [--settle SECONDS] [--keep]\n");
      return 2;
    }
  }
  XSetErrorHandler(&ignore_x_errors);
  fmt::print("load average (1 min) at start: {}\n", load_average());

  kel::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto server = dt::DevServerProcess::start();
  if (!server) {
    std::fprintf(stderr, "devserver: %s\n", server.error().c_str());
    return 1;
  }

  // Private folders; the sign-in runs with no session bus, so its key lives in
  // a file there, and both programs then get a session bus of their own.
  std::string pattern = (fs::temp_directory_path() / "kel-bench-window-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  kel::test::enter_private_desktop(x.display(), root);
  if (kel::test::run_program({KEL_BENCH_LAUNCHER, "--sign-in", server->base_url()}, current_environment())
          .exit_code != 0) {
    std::fprintf(stderr, "the sign-in failed\n");
    return 1;
  }
  SessionBus bus;
  if (bus.address.empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  const std::vector<std::string> env = current_environment();

  const Program floor{"floor", {KEL_BENCH_FLOOR}, "Window floor"};
  const Program launcher{"launcher", {KEL_BENCH_LAUNCHER, server->base_url()}, "Vorn Game Launcher"};
  std::vector<Run> floors, launchers;
  int left_out = 0;
  for (int round = 1; round <= rounds; ++round) {
    const bool floor_first = round % 2 == 1;
    for (const Program* program : floor_first ? std::vector{&floor, &launcher} : std::vector{&launcher, &floor}) {
      // A run that was not alone is shown but left out of the medians.
      for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        Run run = run_once(*program, env, x.display(), settle);
        print_run(round, *program, run, settle);
        if (!run.error.empty()) break;
        if (!run.others_during.empty()) {
          ++left_out;
          continue;
        }
        (program == &floor ? floors : launchers).push_back(std::move(run));
        break;
      }
    }
  }
  if (left_out > 0) fmt::print("{} runs that were not alone are left out of the medians\n", left_out);
  if (keep) {
    fmt::print("private folders kept in {}\n", root.string());
  } else {
    fs::remove_all(root);
  }
  if (floors.empty() || launchers.empty()) return 1;
  print_summary(floors, launchers);
  fmt::print("load average (1 min) at end: {}\n", load_average());
  return 0;
}
