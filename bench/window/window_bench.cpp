// Window benchmark: the launcher's own start-up (kel::launcher::run, the same
// sequence as the shipped executable, with the devserver's address in place
// of the built-in one) under a private Xvfb display, against the devserver
// and its demo catalogue on loopback, already signed in, so the library is
// the first view. Per run it prints:
//   - the time from the start of the launcher process to the first painted
//     library. "Painted" is read from the screen: this program polls the X
//     window's pixels (XGetImage) until the first game tile's coloured square
//     shows in the sidebar; nothing in the launcher marks the moment;
//   - 5 s later, RSS and PSS (from /proc/<pid>/smaps_rollup) of the launcher
//     and of every process under it (WebKit's web and network processes and
//     their sandbox helpers), each and in total.
// Then the median paint time and the median total PSS as ratios to their
// targets: first library paint within 1.5 s (on a quiet 8-core machine),
// total PSS at most 200 MB (MB here: 2^20 bytes). The machine's 1-minute load is printed at the
// start and the end: the paint time means little when other work competes.
//
//   kel_bench_window [--runs 5] [--settle 5] [--keep]
//
// The launcher runs as a child: this executable started again with
// --launcher, so no watching code lives in the measured process. Figures mean
// something only from an optimised build without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF
//   ninja -C build/bench kel_bench_window && build/bench/bench/kel_bench_window

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/launcher/dispatcher.hpp"
#include "kel/launcher/startup.hpp"
#include "kel/platform/child_process.hpp"
#include "kel/platform/shared_module.hpp"
#include "support/private_desktop.hpp"

namespace fs = std::filesystem;
namespace dt = kel::devserver::testing;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr double kPaintTargetMs = 1500;
constexpr double kPssTargetMb = 200;
constexpr auto kPaintLimit = std::chrono::seconds(60);

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the child: the launcher's start-up with the devserver's address ----

int run_launcher(const std::string& server_url, const std::string& module_file) {
  kel::launcher::StartupHooks hooks;
  hooks.server_url = server_url;
  hooks.show_missing_runtime = [](std::string_view, std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  };
  hooks.load_webview = [module_file]() -> std::expected<kel::launcher::WebviewModule*, std::string> {
    auto module = kel::platform::SharedModule::open(module_file);
    if (!module) return std::unexpected(module.error());
    auto entry = reinterpret_cast<kel::launcher::WebviewModuleEntry>(module->symbol(kel::launcher::kWebviewModuleEntry));
    if (entry == nullptr) return std::unexpected(std::string("the web-view module has no entry point"));
    return entry();
  };
  return kel::launcher::run(hooks);
}

// ---- processes ----

// The child's number; the caller signals and reaps it. Standard streams
// not given stay ours; `keep_fds` stay open in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdout_fd = -1,
            int stderr_fd = -1, std::vector<int> keep_fds = {}) {
  kel::platform::ChildSpec spec;
  spec.program = argv[0];
  spec.search_path = true;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.environment.emplace();
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) spec.environment->emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  spec.input = kel::platform::ChildStream::inherited();
  spec.output = stdout_fd >= 0 ? kel::platform::ChildStream::to(stdout_fd) : kel::platform::ChildStream::inherited();
  spec.error = stderr_fd >= 0 ? kel::platform::ChildStream::to(stderr_fd) : kel::platform::ChildStream::inherited();
  spec.keep_fds = std::move(keep_fds);
  auto child = kel::platform::ChildProcess::start(spec);
  return child ? child->pid() : -1;
}

// Xvfb on a display number it picks itself.
struct Xvfb {
  pid_t pid = -1;
  std::string display;
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    int quiet = ::open("/dev/null", O_WRONLY);
    pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1600x1000x24",
                 "-noreset"},
                current_environment(), -1, quiet, {fds[1]});
    ::close(quiet);
    ::close(fds[1]);
    std::string line;
    char c;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (!line.empty()) display = ":" + line;
  }
  ~Xvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  static std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }
};

// A session bus of its own, as a desktop session has one: without any, GLib
// starts one through dbus-launch on the X display, which costs seconds.
struct SessionBus {
  pid_t pid = -1;
  std::string address;
  SessionBus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    int quiet = ::open("/dev/null", O_WRONLY);
    pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                Xvfb::current_environment(), fds[1], quiet);
    ::close(quiet);
    ::close(fds[1]);
    char c;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
  }
  ~SessionBus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Memory {
  pid_t pid;
  std::string name;
  long rss_kb = 0;
  long pss_kb = 0;
};

std::optional<long> rollup_field(const std::string& text, const std::string& field) {
  auto at = text.find("\n" + field + ":");
  if (at == std::string::npos && text.starts_with(field + ":")) at = 0;
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(text.c_str() + text.find(':', at) + 1, nullptr, 10);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// `root` and every process under it.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::vector<Memory> memory_of_tree(pid_t root) {
  std::vector<Memory> out;
  for (pid_t pid : process_tree(root)) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::string rollup = read_text(proc / "smaps_rollup");
    Memory m{pid, read_text(proc / "comm")};
    if (!m.name.empty() && m.name.back() == '\n') m.name.pop_back();
    m.rss_kb = rollup_field(rollup, "Rss").value_or(0);
    m.pss_kb = rollup_field(rollup, "Pss").value_or(0);
    out.push_back(m);
  }
  return out;
}

// ---- the screen ----

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The top-level window whose name is `title`, or 0.
Window find_window(Display* display, Window from, const char* title) {
  char* name = nullptr;
  if (XFetchName(display, from, &name) != 0 && name != nullptr) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, from, &attributes) != 0 && attributes.map_state == IsViewable) return from;
    }
  }
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, from, &root_return, &parent_return, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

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

struct Run {
  double window_ms = -1;  // the window on screen
  double paint_ms = -1;   // the first tile painted
  std::vector<Memory> memory;
  std::string error;
};

Run run_once(const std::string& self, const std::string& server_url, const std::string& module_file,
             const std::vector<std::string>& env, const std::string& display_name, int settle_seconds) {
  Run run;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    run.error = "cannot open the display";
    return run;
  }
  int quiet = ::open("/dev/null", O_WRONLY);
  const auto start = Clock::now();
  pid_t launcher = spawn({self, "--launcher", server_url, module_file}, env, quiet);
  ::close(quiet);
  if (launcher < 0) {
    XCloseDisplay(display);
    run.error = "cannot start the launcher";
    return run;
  }
  Window window = 0;
  while (Clock::now() - start < kPaintLimit) {
    if (window == 0) {
      window = find_window(display, DefaultRootWindow(display), "Vorn Game Launcher");
      if (window != 0) run.window_ms = ms_since(start);
    }
    if (window != 0 && first_tile_shows(display, window)) {
      run.paint_ms = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (run.paint_ms < 0) run.error = "the library was not painted within 60 s";
  if (run.error.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    run.memory = memory_of_tree(launcher);
  }
  XCloseDisplay(display);
  ::kill(launcher, SIGTERM);
  int status = 0;
  ::waitpid(launcher, &status, 0);
  return run;
}

// Signs the tester in once, as the page would, so that session.json holds a
// protected token for this server in the private folders.
bool sign_in(const std::string& server_url) {
  auto app = kel::launcher::build_app(server_url);
  if (!app) {
    std::fprintf(stderr, "cannot build the app: %s\n", app.error().c_str());
    return false;
  }
  kel::launcher::AsyncRuntime runtime(1);
  kel::launcher::Dispatcher dispatcher(**app, runtime);
  kel::launcher::register_commands(dispatcher);
  struct Answer final : kel::launcher::Answer {
    std::promise<std::string> done;
    void resolve(std::string) override { done.set_value(""); }
    void reject(std::string json) override { done.set_value(json); }
  };
  auto answer = std::make_shared<Answer>();
  auto result = answer->done.get_future();
  dispatcher.dispatch_command("login", kel::json::Value::parse(R"({"username":"tester","password":"tester"})"),
                              answer);
  std::string error = result.get();
  if (!error.empty()) std::fprintf(stderr, "sign-in failed: %s\n", error.c_str());
  return error.empty();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--launcher") == 0) return run_launcher(argv[2], argv[3]);

  int runs = 5, settle = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--settle" && i + 1 < argc) {
      settle = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: kel_bench_window [--runs N] [--settle SECONDS] [--keep]\n");
      return 2;
    }
  }
  XSetErrorHandler(&ignore_x_errors);
  fmt::print("load average (1 min) at start: {}\n", load_average());

  Xvfb x;
  if (x.display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto server = dt::DevServerProcess::start();
  if (!server) {
    std::fprintf(stderr, "devserver: %s\n", server.error().c_str());
    return 1;
  }

  // Private folders; the sign-in runs with no session bus, so its key lives in a
// file there, and the launcher then gets a session bus of its own.
  std::string pattern = (fs::temp_directory_path() / "kel-bench-window-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  kel::test::enter_private_desktop(x.display, root);
  if (!sign_in(server->base_url())) return 1;
  SessionBus bus;
  if (bus.address.empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  const std::vector<std::string> env = Xvfb::current_environment();
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::vector<double> paints, totals;
  for (int i = 0; i < runs; ++i) {
    Run run = run_once(self, server->base_url(), KEL_WEBVIEW_MODULE, env, x.display, settle);
    if (!run.error.empty()) {
      fmt::print("run {}: {}\n", i + 1, run.error);
      continue;
    }
    long rss = 0, pss = 0;
    fmt::print("run {}: window shown {:.0f} ms, first library painted {:.0f} ms; memory {} s later:\n", i + 1,
               run.window_ms, run.paint_ms, settle);
    for (const auto& m : run.memory) {
      fmt::print("  {:>7} {:<20} RSS {:7.1f} MB  PSS {:7.1f} MB\n", m.pid, m.name, m.rss_kb / 1024.0,
                 m.pss_kb / 1024.0);
      rss += m.rss_kb;
      pss += m.pss_kb;
    }
    fmt::print("  {:>7} {:<20} RSS {:7.1f} MB  PSS {:7.1f} MB\n", "", "total", rss / 1024.0, pss / 1024.0);
    paints.push_back(run.paint_ms);
    totals.push_back(pss / 1024.0);
  }
  if (keep) {
    fmt::print("private folders kept in {}\n", root.string());
  } else {
    fs::remove_all(root);
  }
  if (paints.empty()) return 1;

  const double paint = median(paints), total = median(totals);
  fmt::print("\nfirst library paint, median of {}: {:.0f} ms; ratio to the 1500 ms target: {:.2f} (at most 1.0)\n",
             paints.size(), paint, paint / kPaintTargetMs);
  fmt::print("total PSS, median of {}: {:.1f} MB; ratio to the 200 MB target: {:.2f} (at most 1.0)\n", totals.size(),
             total, total / kPssTargetMb);
  fmt::print("load average (1 min) at end: {}\n", load_average());
  return 0;
}
