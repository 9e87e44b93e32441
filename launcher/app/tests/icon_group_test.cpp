/*
 * Two tests pin down the launcher's icon images: one reads each embedded PNG's own header to
 * confirm that its pixels match the size it is listed under, the other checks the choice of an
 * image on a small made-up group. The second needs no real images, since it compares sizes only.
 */
#include "shell/icon_group.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace kel::launcher;

namespace {

// Width and height from a PNG's header chunk (IHDR), or zeros.
std::pair<std::uint32_t, std::uint32_t> png_size(std::span<const std::uint8_t> png) {
  // Width and height occupy bytes 16 to 23, so 24 bytes are the least that can be read. The zeros
  // returned otherwise match no listed size, so the comparison fails.
  if (png.size() < 24 || png[0] != 0x89 || png[1] != 'P' || png[12] != 'I' || png[15] != 'R') return {0, 0};
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
           png[at + 3];
  };
  return {be32(16), be32(20)};
}

TEST(IconGroup, HoldsTheLogoAsPngImagesFrom16To256Pixels) {
  std::vector<int> sizes;
  for (const IconImage& image : icon_group()) {
    sizes.push_back(image.size);
    const auto expected = static_cast<std::uint32_t>(image.size);
    EXPECT_EQ(png_size(image.png), std::make_pair(expected, expected)) << image.size;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

TEST(IconGroup, PicksTheSizeElseTheNextLargerElseTheLargest) {
  static constexpr std::uint8_t kBytes[] = {0};
  static const IconImage kGroup[] = {{16, kBytes}, {32, kBytes}, {256, kBytes}};
  // With 16, 32 and 256 on offer, 17 moves up to 32, while 512 has nothing larger and falls back
  // to 256.
  const struct {
    int wanted;
    int picked;
  } cases[] = {{32, 32}, {16, 16}, {1, 16}, {17, 32}, {48, 256}, {256, 256}, {512, 256}};
  for (const auto& c : cases) {
    const IconImage* image = icon_for_size(kGroup, c.wanted);
    ASSERT_NE(image, nullptr) << c.wanted;
    EXPECT_EQ(image->size, c.picked) << c.wanted;
  }
  EXPECT_EQ(icon_for_size({}, 32), nullptr);
}

}  // namespace
