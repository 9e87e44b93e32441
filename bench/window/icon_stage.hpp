#pragma once
// The stage of the window's icon benchmarks: a private Xvfb display and
// desktop, the devserver with a catalogue of icon games, the launcher
// already signed in, and a session bus of its own in the environment.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_session.hpp"
#include "icon_catalogue.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "support/processes.hpp"

namespace kel::bench {

struct IconStage {
  kel::test::Xvfb x;
  std::filesystem::path root;  // a new temporary folder
  std::optional<kel::devserver::testing::DevServerProcess> server;
  std::optional<SessionBus> bus;  // started once the desktop is entered
  std::vector<std::string> env;  // the programs' environment, the bus's address in it

  // `name` names the temporary folder; `launcher` is signed in to the server.
  static std::expected<std::unique_ptr<IconStage>, std::string> open(const std::string& name, int icons,
                                                                     const std::vector<IconGame>& games,
                                                                     const std::string& launcher);
};

}  // namespace kel::bench
