// Media answers that the driver's reader does not take up, against the
// devserver: both real processes.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/eventually.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel_cmd_process.hpp"

using namespace kel::devserver::testing;
using kel::cmd::testing::Json;
using kel::cmd::testing::KelCmdOptions;
using kel::cmd::testing::KelCmdProcess;
using kel::cmd::testing::ok;
using kel::test_support::eventually;
using kel::test_support::TempDir;

namespace {

constexpr int kIcons = 30;
constexpr std::size_t kMediaSlots = 6;  // the launcher's media calls at once (AsyncRuntime::kMediaThreads)
constexpr std::size_t kIconSize = 256 * 1024;

// An icon of its own for each achievement, padded to its size.
std::string icon(int n) {
  std::string svg = fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg"><!--{}-)", n);
  svg.resize(kIconSize - 9, 'x');
  return svg + "--></svg>";
}

std::size_t media_requests(DevServerProcess& server) {
  auto log = server.request_log();
  EXPECT_TRUE(log) << log.error();
  std::size_t n = 0;
  for (const auto& entry : *log)
    if (entry["target"].get<std::string>().starts_with("/api/v1/media/")) ++n;
  return n;
}

// A reader that does not take up the driver's output holds back the fetches
// of the icons still asked for, and loses none of them: once it reads, every
// icon is answered.
TEST(KelCmdMedia, IconsNotReadHoldBackTheFetchesAndEachIsAnsweredOnceRead) {
  TempDir temp;
  CatalogueDesc desc = basic_catalogue();
  for (int i = 0; i < kIcons; ++i) {
    const std::string file = fmt::format("icon-{}.svg", i);
    desc.games[0].achievements.push_back({fmt::format("a{}", i), "A", "", false, std::nullopt, file});
    desc.media.push_back({file, icon(i), false, std::nullopt});
  }
  ASSERT_TRUE(write_catalogue(temp / "catalogue", desc));
  DevServerOptions options;
  options.catalogue = temp / "catalogue";
  auto server = DevServerProcess::start(options);
  ASSERT_TRUE(server) << server.error();

  KelCmdOptions driver{temp / "xdg", server->base_url(), {}, {}};
  driver.output_capacity = 4096;
  auto started = KelCmdProcess::start(driver);
  ASSERT_TRUE(started) << started.error();
  KelCmdProcess& cmd = *started;
  ASSERT_TRUE(ok(cmd.call("login", {{"username", "tester"}, {"password", "secret"}})).is_object());
  Json detail = ok(cmd.call("game_detail", {{"id", "game"}}));
  ASSERT_EQ(detail["achievements"].size(), static_cast<std::size_t>(kIcons)) << detail.dump().substr(0, 400);

  std::set<int> ids;
  for (const auto& a : detail["achievements"]) ids.insert(cmd.send("media", {{"sha", a["icon"]}}));
  // The first answer fills the output and waits there, with the others
  // fetched beside it; no fetch begins beyond the media slots.
  ASSERT_TRUE(eventually([&] {
    return media_requests(*server) >= kMediaSlots &&
           cmd.output_waiting() >= static_cast<std::size_t>(cmd.output_capacity());
  }));
  EXPECT_EQ(media_requests(*server), kMediaSlots) << "icons were fetched while their answers could only have waited";

  for (int id : ids) {
    auto answer = cmd.answer(id);
    ASSERT_TRUE(answer) << "no answer for request " << id;
    EXPECT_TRUE(ok(*answer).is_string() && ok(*answer).get<std::string>().starts_with("data:image/svg+xml;base64,"))
        << answer->dump().substr(0, 200);
  }
  EXPECT_EQ(media_requests(*server), static_cast<std::size_t>(kIcons));
  EXPECT_EQ(cmd.finish(), 0);
}

}  // namespace
