// Skipping an unknown key's value: the same checks as reading it, no memory.
#include <gtest/gtest.h>

#include <string>

#include "kel/json/json.hpp"
#include "kel/testing/allocation_counter.hpp"

namespace skip_records {
struct Named {
  std::string id;
};
}  // namespace skip_records

template <>
struct kel::json::Record<skip_records::Named> {
  static constexpr std::string_view name = "Named";
  static constexpr auto fields = std::tuple{kel::json::required("id", &skip_records::Named::id)};
};

namespace kel::json {
namespace {

using skip_records::Named;

TEST(SkipValue, AHugeUnknownValueCostsNoMemory) {
  // 64 MiB of empty arrays, and strings and numbers of every kind, under an unknown key.
  std::string input = R"({"junk":[)";
  const std::string element = R"([],{"k":["s\u00e9\n",-1.5e3,18446744073709551616,true,null]},)";
  while (input.size() < (64u << 20)) input += element;
  input += R"([]],"id":"x"})";

  const std::size_t before = kel::test::allocated_bytes();
  auto named = read_json<Named>(input);
  const std::size_t used = kel::test::allocated_bytes() - before;
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->id, "x");
  EXPECT_LT(used, 1u << 20) << "bytes allocated while skipping";
}

TEST(SkipValue, FailsAsReadingTheValueWould) {
  const char* values[] = {
      R"(["a", tru])",      R"({"a":1,})",        R"([1,2)",       R"("\x")",        R"("\ud800")",
      "\"\xc3\"",           "\"\xc3\\n\xa9\"",    R"([01])",       R"(-)",           R"({"a" 1})",
      R"([1e400])",         R"({1:2})",           "\"a\tb\"",      R"([1.])",        R"(nul)",
  };
  for (const char* text : values) {
    Reader skipping(text);
    EXPECT_FALSE(skipping.skip_value()) << text;
    Reader reading(text);
    Value ignored;
    EXPECT_FALSE(reading.read_any(ignored)) << text;
    ASSERT_TRUE(skipping.failed() && reading.failed()) << text;
    EXPECT_EQ(skipping.error().display(), reading.error().display()) << text;
  }
  Reader fine(R"({"a":[1,-2,3.5,"\u00e9",{"b":null}],"c":false} tail)");
  EXPECT_TRUE(fine.skip_value());
  EXPECT_EQ(fine.index(), 46u);
}

}  // namespace
}  // namespace kel::json
