#pragma once
// The catalogue of the window's icon benchmarks: games whose achievements
// each have an icon of their own, an SVG picture padded to a chosen size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kel::bench {

struct IconGame {
  std::string id;
  int kib = 0;  // the size of each of its icons
};

// An SVG square in a colour of its own, padded with a comment to `bytes`.
std::string icon_svg(std::size_t bytes, std::uint64_t seed);

// The signed-in tester "tester" (password "tester") and `games`, each with
// `icons` achievements; the icons are media files named "{game}-{NNNN}.svg"
// under `dir`/media.
std::expected<void, std::string> write_icon_catalogue(const std::filesystem::path& dir, int icons,
                                                      const std::vector<IconGame>& games);

}  // namespace kel::bench
