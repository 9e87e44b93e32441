// An answer's unknown keys cost no memory, however large their values are.
#include <gtest/gtest.h>

#include <string>

#include "kel/api/plan_item.hpp"
#include "kel/json/json.hpp"
#include "kel/testing/allocation_counter.hpp"

namespace kel {
namespace {

// Parses a plan item carrying a 64 MiB unknown value and compares the allocation counter before
// and after the read.
TEST(UnknownKeys, AHugeValueInAPlanItemIsSkippedUnbuilt) {
  const std::string hex_a(64, 'a'), hex_b(64, 'b');
  std::string junk = "[";
  while (junk.size() < (64u << 20)) junk += "[],[[]],{\"k\":[\"s\",1.5]},";
  // Each repeated piece ends in a comma, so a last empty array is needed to keep the JSON valid.
  junk += "[]]";
  // "kind" and "enc" come after the junk, so the reader must find its exact end to see them.
  const std::string input = R"({"to":")" + hex_a + R"(","size":10,"stored_size":4,"stored_sha256":")" + hex_b +
                            R"(","url":"https://cdn/x","junk":)" + junk + R"(,"kind":"blob","enc":"zstd"})";
  // Taken once the input is built, so its own 64 MiB are not counted.
  const std::size_t before = test::allocated_bytes();
  auto item = json::read_json<PlanItem>(input);
  const std::size_t used = test::allocated_bytes() - before;
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->size, 10u);
  EXPECT_TRUE(std::holds_alternative<BlobSource>(item->source));
  // The bound is 1 MiB, a 64th of the junk's text.
  EXPECT_LT(used, 1u << 20) << "bytes allocated while reading";
}

}  // namespace
}  // namespace kel
