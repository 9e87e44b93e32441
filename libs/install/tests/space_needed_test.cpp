#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kel/install/driver.hpp"

namespace kel::install {
namespace {

PlanItem sized(std::uint64_t size, std::uint64_t stored_size) {
  PlanItem item;
  item.size = size;
  item.stored_size = stored_size;
  return item;
}

TEST(SpaceNeeded, AddsObjectsAndDownloadsWithoutWrapping) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* name;
    std::vector<PlanItem> downloads;
    std::uint64_t need;
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one item", {sized(150u << 20, 1)}, (150u << 20) + 1},
      {"several", {sized(10, 4), sized(20, 8), sized(0, 0)}, 42},
      {"exactly the largest", {sized(kMax - 5, 5)}, kMax},
      // Summed naively these wrap to small numbers and pass any free-space check.
      {"size and download wrap", {sized(kMax, 2)}, kMax},
      {"items wrap", {sized(kMax / 2 + 1, 0), sized(kMax / 2 + 1, 0), sized(3, 3)}, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(space_needed(c.downloads), c.need) << c.name;
}

}  // namespace
}  // namespace kel::install
