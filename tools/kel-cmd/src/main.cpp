// kel-cmd: runs the launcher's commands without a window. App, the runtime
// and the command table are the ones the window uses; only the shell is
// this driver, reading commands from standard input and writing answers and
// events to standard output.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "command_driver.hpp"
#include "kel/base/fd_io.hpp"
#include "kel/launcher/async_runtime.hpp"
#include "kel/launcher/build_settings.hpp"
#include "kel/launcher/dispatcher.hpp"
#include "kel/launcher/watcher_timing.hpp"
#include "kel/launcher/startup.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kel-cmd [--server URL] [--heartbeat-seconds N]\n"
    "Reads one JSON object a line from standard input, {\"id\": ANY, \"cmd\": NAME, \"args\": {...}},\n"
    "and writes one JSON line per answer and per event to standard output.\n"
    "--heartbeat-seconds shortens the playtime report interval of running games (for tests).\n";

// One step serves twice: it is the poll timeout while reading and the sleep while waiting for
// idle, so an exit requested during quiet input is noticed after about 20 ms.
constexpr auto kPollStep = std::chrono::milliseconds(20);

// Feeds complete lines to the driver until the end of input or an exit request.
void read_commands(kel::cmd::CommandDriver& driver) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    if (driver.exit_requested()) return;
    // A plain blocking read would not return until input came, so an exit requested meanwhile
    // would go unnoticed. A failed poll becomes n = 0 and ends the loop like the end of input.
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = kel::retry_on_eintr([&] { return ::poll(&fd, 1, static_cast<int>(kPollStep.count())); });
    if (ready == 0) continue;
    const ssize_t n = ready < 0 ? 0 : kel::retry_on_eintr([&] { return ::read(STDIN_FILENO, chunk, sizeof chunk); });
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
      driver.handle_line(std::string_view(buffer).substr(start, end - start));
    // Erased only after the loop, because handle_line gets views into buffer. With "a\nb" read,
    // "a" is handled and "b" stays for the next chunk to complete.
    buffer.erase(0, start);
  }
  if (!buffer.empty()) driver.handle_line(buffer);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = KEL_SERVER_URL;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option given last without its value fails this test, falls through to the final branch
    // and ends with the usage text and code 2.
    if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (arg == "--heartbeat-seconds" && i + 1 < argc) {
      long seconds = std::strtol(argv[++i], nullptr, 10);
      if (seconds <= 0) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      // Starts from the current timing, so the heartbeat alone changes.
      auto timing = kel::launcher::watcher_timing();
      timing.heartbeat = std::chrono::seconds(seconds);
      kel::launcher::set_watcher_timing_for_testing(timing);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  auto app = kel::launcher::build_app(server);
  if (!app) {
    std::fprintf(stderr, "kel-cmd: %s\n", app.error().c_str());
    return 1;
  }
  kel::launcher::return_large_blocks_when_freed();
  kel::launcher::AsyncRuntime runtime(kel::launcher::kRuntimeWorkers);
  kel::launcher::Dispatcher dispatcher(**app, runtime);
  kel::launcher::register_commands(dispatcher);
  // The driver keeps a reference to the dispatcher, so it is declared after it and destroyed
  // before it.
  kel::cmd::CommandDriver driver(dispatcher, stdout);
  (*app)->attach_shell(&driver);

  read_commands(driver);
  for (;;) {
    if (auto code = driver.exit_requested()) {
      // _Exit runs no destructors and flushes no stdio, so buffered output is flushed first; work
      // still running is not waited for.
      std::fflush(nullptr);
      std::_Exit(*code);
    }
    if (driver.idle()) break;
    std::this_thread::sleep_for(kPollStep);
  }
  (*app)->attach_shell(nullptr);
  return 0;
}
