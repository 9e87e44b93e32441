// Media benchmark: the memory of kel-cmd, the launcher's headless driver,
// answering a page's worth of media requests for large icons, against the
// same requests for small icons, side by side in one run. Each run is a
// fresh kel-cmd against a loopback server of this program that serves every
// icon with distinct bytes; the requests are all sent at once, as the page
// asks for every icon of an achievements tab at once.
//
// Two ways of taking the answers, each for both icon sizes:
//   - "read": every answer line is read as it comes;
//   - "stalled": nothing is read for --stall seconds (a reader that is busy
//     elsewhere), then everything.
// Per run: the peak resident memory (VmHWM), the resident memory once every
// answer has been read and the driver has sat idle for --settle seconds
// (what stays), and for the stalled runs how many icons the server had
// been asked for when the reading began.
//
// Figures, medians over the rounds (MB: 2^20 bytes):
//   - peak: the large icons' peak above the small icons' peak of the same way
//     of reading, as a ratio to what may be resident for them: the media
//     cache's bound plus the icons in flight, each media slot with a data URL
//     and its JSON text on the way out (8/3 of an icon; its body is gone by
//     then); target at most 1.10;
//   - what stays: the large icons' resident memory after the answers, above
//     the small icons', as a ratio to the cache's bound (which a full cache
//     holds for good); target at most 1.0.
// The machine's 1-minute load is printed at the start and the end.
//
//   kel_bench_media [--icons 1000] [--big-kib 1024] [--small-kib 1] [--stall 20] [--settle 3] [--rounds 2]
//
// Figures mean something only from an optimised build without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF
//   ninja -C build/bench kel_bench_media && build/bench/bench/kel_bench_media

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "kel/base/fd_io.hpp"
#include "kel/launcher/async_runtime.hpp"
#include "kel/launcher/media_cache.hpp"
#include "kel/platform/child_process.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  int icons = 1000;
  int big_kib = 1024;
  int small_kib = 1;
  int stall_seconds = 20;
  int settle_seconds = 3;
  int rounds = 2;
};

// "VmHWM" or "VmRSS" of a process, in bytes; -1 when it cannot be read.
double status_bytes(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::atof(line.c_str() + key.size() + 1) * 1024.0;
  return -1;
}

// Distinct bytes for each icon, so that no two answers are alike.
std::string icon_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(x >> (8 * k));
  }
  return bytes;
}

// Serves /api/v1/media/{big|small}-{n} with icons of the two sizes.
class IconServer {
 public:
  explicit IconServer(const Options& options)
      : big_(static_cast<std::size_t>(options.big_kib) * 1024), small_(static_cast<std::size_t>(options.small_kib) * 1024) {}

  std::string base_url() const { return http_.base_url(); }
  int served() const { return served_.load(); }
  void reset() { served_ = 0; }

 private:
  void answer(const kel::test::FixtureRequest& request, kel::test::FixtureConnection& connection) {
    constexpr std::string_view prefix = "/api/v1/media/";
    if (!request.target.starts_with(prefix)) {
      connection.respond(404, R"({"error":"not_found","message":"no such thing"})", {"Content-Type: application/json"});
      return;
    }
    const std::string sha = request.target.substr(prefix.size());
    const bool big = sha.starts_with("big-");
    const std::uint64_t seed = std::strtoull(sha.c_str() + sha.find('-') + 1, nullptr, 10);
    ++served_;
    connection.respond(200, icon_bytes(big ? big_ : small_, seed), {"Content-Type: image/png"});
  }

  std::size_t big_, small_;
  std::atomic<int> served_ = 0;
  kel::test::HttpFixture http_{[this](const auto& request, auto& connection) { answer(request, connection); }};
};

struct Run {
  bool big = false;
  bool stalled = false;
  double peak = 0;             // VmHWM, bytes
  double after = 0;            // VmRSS once every answer was read and the driver sat idle
  double before_reading = 0;   // stalled runs: VmRSS when the reading began
  int asked_before_reading = 0;  // stalled runs: icons the server had been asked for by then
  int answers = 0;
  int failures = 0;
  double seconds = 0;
  std::string error;
};

std::vector<std::pair<std::string, std::string>> driver_environment(const fs::path& home) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (name == "HOME" || name.starts_with("XDG_") || name == "DBUS_SESSION_BUS_ADDRESS") continue;
    env.emplace_back(std::move(name), entry.substr(eq + 1));
  }
  env.emplace_back("HOME", (home / "home").string());
  env.emplace_back("XDG_CONFIG_HOME", (home / "config").string());
  env.emplace_back("XDG_DATA_HOME", (home / "data").string());
  env.emplace_back("XDG_CACHE_HOME", (home / "cache").string());
  return env;
}

// Reads answer lines until `count` have come or the time is up; counts the
// ones that are not a data URL.
void read_answers(int fd, int count, Run& run, Clock::time_point deadline) {
  std::string pending;
  char chunk[1 << 16];
  while (run.answers < count && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (kel::retry_on_eintr([&] { return ::poll(&p, 1, 1000); }) <= 0) continue;
    const ssize_t n = kel::retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (n <= 0) break;
    // Only the head of each line is looked at: the rest is the icon.
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        if (pending.size() < 64) pending.push_back(chunk[i]);
        continue;
      }
      ++run.answers;
      if (pending.find("\"ok\":\"data:image/png;base64,") == std::string::npos) ++run.failures;
      pending.clear();
    }
  }
}

Run run_once(IconServer& server, const Options& options, bool big, bool stalled) {
  Run run;
  run.big = big;
  run.stalled = stalled;
  kel::test_support::TempDir home;
  server.reset();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    run.error = "no pipe";
    return run;
  }
  kel::platform::ChildSpec spec;
  spec.program = KEL_BENCH_KEL_CMD;
  spec.args = {"--server", server.base_url()};
  spec.environment = driver_environment(home.path());
  spec.input = kel::platform::ChildStream::to(in[0]);
  spec.output = kel::platform::ChildStream::to(out[1]);
  spec.error = kel::platform::ChildStream::inherited();
  spec.end_with_parent = true;
  auto child = kel::platform::ChildProcess::start(spec);
  ::close(in[0]);
  ::close(out[1]);
  if (!child) {
    ::close(in[1]);
    ::close(out[0]);
    run.error = "cannot start kel-cmd: " + child.error().message();
    return run;
  }
  const pid_t pid = child->pid();
  const auto start = Clock::now();
  std::string lines;
  for (int i = 0; i < options.icons; ++i)
    lines += fmt::format(R"({{"id":{},"cmd":"media","args":{{"sha":"{}-{}"}}}})"
                         "\n",
                         i, big ? "big" : "small", i);
  (void)kel::write_all(in[1], lines);

  if (stalled) {
    std::this_thread::sleep_for(std::chrono::seconds(options.stall_seconds));
    run.before_reading = status_bytes(pid, "VmRSS");
    run.asked_before_reading = server.served();
  }
  read_answers(out[0], options.icons, run, Clock::now() + std::chrono::minutes(10));
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(options.settle_seconds));
  run.peak = status_bytes(pid, "VmHWM");
  run.after = status_bytes(pid, "VmRSS");
  if (run.answers < options.icons) run.error = fmt::format("only {} of {} answers came", run.answers, options.icons);

  ::close(in[1]);
  {
    // The driver ends once its input has ended and every answer is out.
    std::thread drain([fd = out[0]] {
      char sink[1 << 16];
      while (kel::retry_on_eintr([&] { return ::read(fd, sink, sizeof sink); }) > 0) {
      }
    });
    child->wait();
    drain.join();
  }
  ::close(out[0]);
  return run;
}

double mb(double bytes) { return bytes / kMiB; }

template <class Pick>
double median_of(const std::vector<Run>& runs, bool big, bool stalled, Pick pick) {
  std::vector<double> values;
  for (const auto& run : runs)
    if (run.big == big && run.stalled == stalled && run.error.empty()) values.push_back(pick(run));
  return kel::bench::median(values);
}

void print_run(int round, const Run& run, const Options& options) {
  std::string label = fmt::format("round {}, {} icons of {} KiB, {}", round, options.icons,
                                  run.big ? options.big_kib : options.small_kib, run.stalled ? "stalled" : "read");
  if (!run.error.empty()) {
    fmt::print("{}: {}\n", label, run.error);
    return;
  }
  fmt::print("{}: {} answers ({} not a data URL) in {:.1f} s; peak {:.1f} MB, after {:.1f} MB", label, run.answers,
             run.failures, run.seconds, mb(run.peak), mb(run.after));
  if (run.stalled)
    fmt::print("; when the reading began: {:.1f} MB, {} icons asked of the server", mb(run.before_reading),
               run.asked_before_reading);
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!kel::bench::read_options(argc, argv,
                                {{"--icons", &options.icons, 1},
                                 {"--big-kib", &options.big_kib, 1},
                                 {"--small-kib", &options.small_kib, 1},
                                 {"--stall", &options.stall_seconds, 0},
                                 {"--settle", &options.settle_seconds, 0},
                                 {"--rounds", &options.rounds, 1}})) {
    std::fprintf(stderr,
                 "usage: kel_bench_media [--icons N] [--big-kib N] [--small-kib N] [--stall S] [--settle S] "
                 "[--rounds N]\n");
    return 2;
  }
  fmt::print("load average (1 min) at start: {}\n", kel::bench::load_average());

  IconServer server(options);
  std::vector<Run> runs;
  for (int round = 1; round <= options.rounds; ++round) {
    for (bool stalled : {false, true}) {
      // The order of the sizes alternates, so that neither always runs on a warmer machine.
      for (bool big : round % 2 == 1 ? std::vector{false, true} : std::vector{true, false}) {
        runs.push_back(run_once(server, options, big, stalled));
        print_run(round, runs.back(), options);
      }
    }
  }

  const double big_bytes = options.big_kib * 1024.0;
  const double cache = static_cast<double>(kel::launcher::MediaCache::kDefaultLimit);
  // Each media slot holds a data URL (4/3 of the icon) and its JSON text on the way out.
  const double in_flight = static_cast<double>(kel::launcher::AsyncRuntime::kMediaThreads) * big_bytes * (8.0 / 3);
  const double allowance = cache + in_flight;
  fmt::print("\nmedians of {} rounds (MB); large icons {} KiB, small icons {} KiB, {} of each a run\n", options.rounds,
             options.big_kib, options.small_kib, options.icons);
  fmt::print("allowance for the large icons: the cache's bound {:.1f} + {} slots in flight {:.1f} = {:.1f}\n",
             mb(cache), kel::launcher::AsyncRuntime::kMediaThreads, mb(in_flight), mb(allowance));
  for (bool stalled : {false, true}) {
    const char* way = stalled ? "stalled" : "read";
    auto peak = [](const Run& r) { return r.peak; };
    auto after = [](const Run& r) { return r.after; };
    const double big_peak = median_of(runs, true, stalled, peak), small_peak = median_of(runs, false, stalled, peak);
    const double big_after = median_of(runs, true, stalled, after), small_after = median_of(runs, false, stalled, after);
    fmt::print("{:<8} peak: large {:.1f}, small {:.1f}, above {:.1f}; ratio to the allowance {:.2f} (target at most "
               "1.10)\n",
               way, mb(big_peak), mb(small_peak), mb(big_peak - small_peak), (big_peak - small_peak) / allowance);
    fmt::print("{:<8} after: large {:.1f}, small {:.1f}, above {:.1f}; ratio to the cache's bound {:.2f} (target at "
               "most 1.0)\n",
               way, mb(big_after), mb(small_after), mb(big_after - small_after), (big_after - small_after) / cache);
  }
  fmt::print("load average (1 min) at end: {}\n", kel::bench::load_average());
  for (const auto& run : runs)
    if (!run.error.empty()) return 1;
  return 0;
}
