/*
 * Picks the first image at least as large as asked: from 16, 32 and 48, size 20 gives 32 and size
 * 64 gives 48.
 */
#include "shell/icon_group.hpp"

namespace kel::launcher {

const IconImage* icon_for_size(std::span<const IconImage> group, int size) {
  for (const IconImage& image : group) {
    if (image.size >= size) return &image;
  }
  return group.empty() ? nullptr : &group.back();
}

}  // namespace kel::launcher
