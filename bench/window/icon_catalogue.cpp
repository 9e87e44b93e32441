/*
 * Generates a devserver catalogue whose icons have a chosen size and repeatable content.
 * write_icon_catalogue describes one user and the games, fills each achievement's icon through
 * icon_svg, then has the catalogue writer put it all under the given folder. One seed counter runs
 * across the games, so no two icons share a seed.
 */
#include "icon_catalogue.hpp"

#include <fmt/format.h>

#include "kel/devserver/testing/catalogue_writer.hpp"

namespace kel::bench {

namespace dt = kel::devserver::testing;

std::string icon_svg(std::size_t bytes, std::uint64_t seed) {
  std::string svg = fmt::format(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><rect width="48" height="48" fill="hsl({},70%,50%)"/><!--)svg",
      seed % 360);
  const std::string end = "--></svg>";
  // Adding 1 makes seed 0 start at 1; from 0 the shifts below would stay at 0 and pad with 'a'
  // alone.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  // The result is exactly `bytes` long, unless the bare picture is already longer. Letters alone
  // are added, so no "--" can end the comment early.
  while (svg.size() + end.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    svg.push_back(static_cast<char>('a' + x % 26));
  }
  return svg + end;
}

std::expected<void, std::string> write_icon_catalogue(const std::filesystem::path& dir, int icons,
                                                      const std::vector<IconGame>& games) {
  dt::CatalogueDesc desc;
  dt::UserDesc tester;
  tester.id = 1;
  tester.username = "tester";
  tester.password = "tester";
  tester.display_name = "Test Tester";
  desc.users.push_back(tester);
  std::uint64_t seed = 0;
  for (const IconGame& g : games) {
    dt::GameDesc game;
    game.id = g.id;
    game.title = g.id;
    game.channels = {"stable"};
    for (int i = 0; i < icons; ++i) {
      std::string file = fmt::format("{}-{:04}.svg", g.id, i);
      desc.media.push_back({file, icon_svg(static_cast<std::size_t>(g.kib) * 1024, ++seed), false, std::nullopt});
      dt::AchievementDesc a;
      a.id = fmt::format("a{:04}", i);
      a.name = fmt::format("Achievement {}", i);
      a.icon = file;
      game.achievements.push_back(std::move(a));
    }
    desc.games.push_back(std::move(game));
  }
  return dt::write_catalogue(dir, desc);
}

}  // namespace kel::bench
