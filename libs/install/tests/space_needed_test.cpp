/*
 * Checks the count of bytes that an install must find free before it starts staging. A download
 * costs its unpacked size plus its stored size, a local copy costs the size of its object, and
 * each further file with the same content costs that size again. The sum stops at the largest
 * 64-bit value instead of wrapping.
 */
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
  // "several" adds up as 10+4 + 20+8 + 0 = 42. In "items wrap" the first two sizes are 2^63 each:
  // a plain sum would be back at 0 after them and end at 6.
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one item", {sized(150u << 20, 1)}, (150u << 20) + 1},
      {"several", {sized(10, 4), sized(20, 8), sized(0, 0)}, 42},
      {"exactly the largest", {sized(kMax - 5, 5)}, kMax},
      // Summed naively these wrap to small numbers and pass any free-space check.
      {"size and download wrap", {sized(kMax, 2)}, kMax},
      {"items wrap", {sized(kMax / 2 + 1, 0), sized(kMax / 2 + 1, 0), sized(3, 3)}, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(space_needed(c.downloads, {}, {}), c.need) << c.name;
}

// Files given the same character share one digest and so one object, whatever size they claim,
// which allows sizes near 2^63 without any such content.
FileEntry file(std::string path, char content, std::uint64_t size) {
  return FileEntry{std::move(path), Sha256::of(std::string(1, content)), size, false};
}

// What staging holds besides the downloads: the objects copied from local
// files, and the commit's copies of an object that several files share.
TEST(SpaceNeeded, CountsLocalCopiesAndTheCommitsCopies) {
  const Sha256 a = Sha256::of("a");
  struct Case {
    const char* name;
    std::vector<PlanItem> downloads;
    // Digests carry no size, so the size of a copy has to come from the entry in `needed` with the
    // same digest.
    std::vector<Sha256> copied;
    std::vector<FileEntry> needed;
    std::uint64_t need;
  };
  // Three files of one download: 1000 + 400 to fetch and unpack it, then 1000 for each of the two
  // further files, 3400 in all. An object already staged costs nothing for its first file.
  const Case cases[] = {
      {"a local copy used once", {}, {a}, {file("x", 'a', 1000)}, 1000},
      {"a download used once", {sized(1000, 400)}, {}, {file("x", 'b', 1000)}, 1400},
      {"a download used three times", {sized(1000, 400)}, {}, {file("x", 'b', 1000), file("y", 'b', 1000), file("z", 'b', 1000)},
       1400 + 2000},
      {"a local copy used twice beside a download", {sized(10, 5)}, {a},
       {file("x", 'a', 1000), file("y", 'a', 1000), file("z", 'b', 10)}, 15 + 1000 + 1000},
      {"an object already staged, used twice", {}, {}, {file("x", 'a', 1000), file("y", 'a', 1000)}, 1000},
      {"copies that wrap", {}, {a}, {file("x", 'a', UINT64_MAX / 2 + 1), file("y", 'a', UINT64_MAX / 2 + 1)}, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(space_needed(c.downloads, c.copied, c.needed), c.need) << c.name;
}

}  // namespace
}  // namespace kel::install
