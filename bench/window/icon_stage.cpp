/*
 * Brings up what an icon benchmark needs, in an order where each step relies on the earlier ones:
 * display, folder, catalogue, devserver, private desktop, sign-in, bus. The stage owns the
 * display, server and bus, so an early return with an error also destroys those already started.
 */
#include "icon_stage.hpp"

#include <stdlib.h>

#include "support/private_desktop.hpp"

namespace kel::bench {

namespace fs = std::filesystem;

std::expected<std::unique_ptr<IconStage>, std::string> IconStage::open(const std::string& name, int icons,
                                                                       const std::vector<IconGame>& games,
                                                                       const std::string& launcher) {
  auto stage = std::make_unique<IconStage>();
  if (!stage->x.ok()) return std::unexpected("Xvfb did not start");
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("no temporary folder");
  stage->root = pattern;
  if (auto written = write_icon_catalogue(stage->root / "catalogue", icons, games); !written) {
    return std::unexpected("catalogue: " + written.error());
  }
  kel::devserver::testing::DevServerOptions server_options;
  server_options.catalogue = stage->root / "catalogue";
  auto server = kel::devserver::testing::DevServerProcess::start(server_options);
  if (!server) return std::unexpected("devserver: " + server.error());
  stage->server.emplace(std::move(*server));

  // The desktop is entered before the sign-in, so that the launcher starts with the environment
  // the benchmark's programs get later.
  kel::test::enter_private_desktop(stage->x.display(), stage->root);
  if (kel::test::run_program({launcher, "--sign-in", stage->server->base_url()}, current_environment()).exit_code !=
      0) {
    return std::unexpected("the sign-in failed");
  }
  stage->bus.emplace();
  if (stage->bus->address.empty()) return std::unexpected("dbus-daemon did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", stage->bus->address.c_str(), 1);
  // Taken last, after setenv, so that the copy includes the bus address.
  stage->env = current_environment();
  return stage;
}

}  // namespace kel::bench
