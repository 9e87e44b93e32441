// apply_update's refusals through kel-cmd and the devserver as real
// processes: nothing pending right after start-up, and busy while an install
// of any game runs, before any download.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel_cmd_process.hpp"

namespace {

using namespace kel::devserver::testing;
using kel::cmd::testing::Json;
using kel::cmd::testing::KelCmdOptions;
using kel::cmd::testing::KelCmdProcess;
using kel::cmd::testing::err;

// Bytes that do not compress, so that the download outlasts a stall's first bytes.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  unsigned x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}


TEST(KelCmdUpdate, ApplyRefusesWithNothingPendingAndWhileAnInstallRuns) {
  kel::test_support::TempDir temp;
  CatalogueDesc desc = basic_catalogue();
  ReleaseDesc release;
  release.id = 1;
  release.game = "game";
  release.version = "1.0";
  release.channels = {"stable"};
  release.created_at = 1700000000;
  release.builds = {{"linux-x64", "bin/game", {}, {{"bin/game", noise(300000), true, std::nullopt}}}};
  desc.releases = {release};
  ASSERT_TRUE(write_catalogue(temp.path() / "catalogue", desc));
  DevServerOptions options;
  options.catalogue = temp.path() / "catalogue";
  auto server = DevServerProcess::start(options);
  ASSERT_TRUE(server) << server.error();
  auto started = KelCmdProcess::start(KelCmdOptions{temp.path() / "xdg", server->base_url(), {}, {}});
  ASSERT_TRUE(started) << started.error();
  KelCmdProcess& cmd = *started;

  // Right after start-up no check has found anything.
  EXPECT_EQ(err(cmd.call("apply_update")), Json::parse(R"({"code":"update","message":"no update available"})"));

  ASSERT_TRUE(cmd.call("login", {{"username", "tester"}, {"password", "secret"}}).contains("ok"));
  ASSERT_TRUE(server->add_fault({{"kind", "stall"}, {"match", "/content/"}, {"bytes", 1000}, {"ms", 0}}));
  ASSERT_EQ(cmd.call("install", {{"id", "game"}}).value("ok", Json("no")), Json(nullptr));
  // Its first report means the task is registered; the stalled download keeps it so.
  ASSERT_TRUE(cmd.wait_event([](const Json& e) { return e.value("event", "") == "task"; }));
  // The busy test comes first: it holds with nothing pending too.
  EXPECT_EQ(err(cmd.call("apply_update")),
            Json::parse(R"({"code":"busy","message":"close your games and wait for downloads before updating the launcher"})"));

  cmd.clear_events();
  ASSERT_TRUE(cmd.call("cancel", {{"id", "game"}}).contains("ok"));
  ASSERT_TRUE(cmd.wait_event([](const Json& e) { return e["payload"].value("done", false); }));
  EXPECT_EQ(cmd.finish(), 0);
}

}  // namespace
