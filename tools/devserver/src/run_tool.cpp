/*
 * Starts a program, waits for it and turns its end into success or an error text. Only a normal
 * exit with code 0 counts as success.
 */
#include "run_tool.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kel/platform/child_process.hpp"

namespace kel::devserver {

std::expected<void, std::string> run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  platform::ChildSpec spec;
  spec.program = argv[0];
  spec.search_path = true;
  // The program name is left out of args: zstd, -d, f gives the arguments -d and f.
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.input = platform::ChildStream::inherited();
  auto child = platform::ChildProcess::start(spec);
  if (!child) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(child.error().value())));
  auto exit = child->wait();
  if (!exit) return std::unexpected(fmt::format("waiting for {}: {}", argv[0], std::strerror(ECHILD)));
  // value is an exit code or a signal number depending on signaled, so the flag must be tested
  // with it.
  if (!exit->signaled && exit->value == 0) return {};
  if (!exit->signaled) return std::unexpected(fmt::format("{} exited with code {}", argv[0], exit->value));
  return std::unexpected(fmt::format("{} ended by signal {}", argv[0], exit->value));
}

}  // namespace kel::devserver
