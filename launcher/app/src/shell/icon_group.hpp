#pragma once
// The program's icon: the logo as PNG images of several sizes, embedded by
// the build from launcher/app/icons. The window icon is taken from it.

#include <cstdint>
#include <span>

namespace kel::launcher {

struct IconImage {
  int size = 0;  // pixels, square
  std::span<const std::uint8_t> png;
};

// Smallest first.
std::span<const IconImage> icon_group();

// The image to show at `size` pixels: that size, else the next larger one,
// else the largest; null for an empty group.
const IconImage* icon_for_size(std::span<const IconImage> group, int size);

}  // namespace kel::launcher
