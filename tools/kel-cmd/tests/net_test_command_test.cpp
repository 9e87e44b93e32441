// net_test through kel-cmd against the devserver and its relay.

#include <gtest/gtest.h>

#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel_cmd_process.hpp"

namespace {

using namespace kel::devserver::testing;
using kel::cmd::testing::Json;
using kel::cmd::testing::KelCmdOptions;
using kel::cmd::testing::KelCmdProcess;
using kel::test_support::TempDir;

TEST(NetTestCommand, AnswersTheReportAfterItsLines) {
  TempDir temp;
  DevServerOptions options;
  // The report must list one relay and its address is compared with relay_addr(), so the devserver
  // has to run one.
  options.relay = true;
  auto server = DevServerProcess::start(options);
  ASSERT_TRUE(server) << server.error();
  // The profile directory is new, so this process starts signed out, as the first call needs.
  auto cmd = KelCmdProcess::start(KelCmdOptions{temp.path() / "xdg", server->base_url(), {}, {}});
  ASSERT_TRUE(cmd) << cmd.error();

  // Signed out: the ticket request is refused and so is the command.
  Json refused = cmd->call("net_test");
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_EQ(refused["err"], Json::parse(R"({"code":"unauthorized","message":"not signed in"})"));

  ASSERT_TRUE(cmd->call("login", {{"username", "tester"}, {"password", "tester"}}).contains("ok"));
  // Drops whatever the refused run reported, so the lines compared at the end belong to the
  // signed-in run alone.
  cmd->clear_events();
  Json answer = cmd->call("net_test");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json& report = answer["ok"];
  EXPECT_EQ(report["ok"], true) << report.dump();
  EXPECT_TRUE(report["summary"].get<std::string>().starts_with("Ready for online play: "));
  EXPECT_EQ(report["server"]["detail"], server->base_url());
  ASSERT_EQ(report["relays"].size(), 1u);
  const Json& relay = report["relays"][0];
  EXPECT_EQ(relay["addr"], server->relay_addr());
  EXPECT_EQ(relay["ping"]["sent"], 50);
  EXPECT_EQ(relay["large"]["ms"], nullptr);
  // The keys are gathered in iteration order, so the comparison pins their order as well as their
  // names. An object sorted by name would fail, since "id" is expected before "addr".
  std::vector<std::string> keys;
  for (const auto& [key, value] : relay.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "addr", "dns", "bind", "public_addr", "local_addr", "nat", "connect",
                                            "ping", "large", "burst"}));

  // Read straight after the answer with no wait in between: the progress lines have to arrive
  // before the report.
  std::vector<Json> lines = cmd->events_named("nettest");
  std::vector<Json> want = {"Reaching the server…",
                            "Asking the server for relay tickets…",
                            "Looking up " + server->relay_addr() + "…",
                            "Binding on relay local…",
                            "Connecting two test sockets through the relay…",
                            "Measuring round trips…",
                            "Sending full-size packets…",
                            "Sending a burst…"};
  // Comparing whole vectors also catches a missing, repeated or reordered line.
  EXPECT_EQ(lines, want);
}

}  // namespace
