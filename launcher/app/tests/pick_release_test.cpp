// The release an install fetches: preferred channel, then "stable", then
// the first channel with a release.

#include <gtest/gtest.h>

#include "commands/local_state.hpp"

using namespace kel::launcher;
using kel::ChannelInfo;

namespace {

// The version is made from the channel name, so with("beta", 2) holds release 2 as "beta-v" and a
// choice's version tells which channel it came from.
ChannelInfo with(const char* name, std::int64_t id) { return {name, kel::ReleaseSummary{id, name + std::string("-v"), "", 0, {}}}; }
ChannelInfo without(const char* name) { return {name, std::nullopt}; }

TEST(PickRelease, FollowsPreferenceThenStableThenFirstPublished) {
  struct Case {
    const char* what;
    std::vector<ChannelInfo> channels;
    std::optional<std::string> preferred;
    std::optional<std::int64_t> chosen;
    // Null in just the rows where `chosen` is empty; the loop leaves those before building a
    // string from it.
    const char* channel;
  };
  // List order matters: {beta 2, stable 1} without a preference must give 1, which taking the
  // first release would miss. With "beta" listed twice, the empty first entry decides, so the
  // result is stable's 1, not 9.
  const Case cases[] = {
      {"no channels", {}, std::nullopt, std::nullopt, nullptr},
      {"nothing published", {without("stable"), without("beta")}, "beta", std::nullopt, nullptr},
      {"stable without a preference", {with("beta", 2), with("stable", 1)}, std::nullopt, 1, "stable"},
      {"preference with a release wins", {with("stable", 1), with("beta", 2)}, "beta", 2, "beta"},
      {"preference without a release falls back to stable", {with("stable", 1), without("beta")}, "beta", 1,
       "stable"},
      {"unknown preference is no preference", {with("beta", 2), with("stable", 1)}, "nightly", 1, "stable"},
      {"stable only by case is not stable", {with("beta", 2), with("Stable", 1)}, std::nullopt, 2, "beta"},
      {"stable without a release: first published", {without("stable"), with("alpha", 3), with("beta", 2)},
       std::nullopt, 3, "alpha"},
      {"first of two channels of the preferred name decides",
       {without("beta"), with("beta", 9), with("stable", 1)}, "beta", 1, "stable"},
      {"preference compared byte for byte", {with("stable", 1), with("beta", 2)}, "Beta", 1, "stable"},
  };
  for (const auto& c : cases) {
    kel::LibraryGame game{"g", "G", "", c.channels, 0, std::nullopt, 0, 0};
    auto choice = pick_release(game, c.preferred);
    if (!c.chosen) {
      EXPECT_FALSE(choice.has_value()) << c.what;
      continue;
    }
    // Stops the whole test, as reading an empty choice below would be undefined.
    ASSERT_TRUE(choice.has_value()) << c.what;
    // Comparing all three fields catches a right id paired with another channel's name or version.
    EXPECT_EQ(*choice, (ReleaseChoice{c.channel, *c.chosen, c.channel + std::string("-v")})) << c.what;
  }
}

}  // namespace
