// Objects with many members: document order kept, a repeated key handled the
// same wherever its first occurrence stands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "kel/json/json.hpp"

namespace object_records {
struct Holder {
  std::string id;
  kel::json::Value extra;
};
}  // namespace object_records

template <>
struct kel::json::Record<object_records::Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{kel::json::required("id", &object_records::Holder::id),
                                            kel::json::defaulted("extra", &object_records::Holder::extra)};
};

namespace kel::json {
namespace {

using object_records::Holder;

constexpr int kMany = 5000;

// ,"k0":0,"k1":1,... : kMany members whose keys come before nothing else.
std::string many_members() {
  std::string out;
  for (int i = 0; i < kMany; ++i) out += fmt::format(",\"k{}\":{}", i, i);
  return out;
}

TEST(ObjectMembers, ARepeatedKeyKeepsItsFirstPlaceAndTakesItsLastValue) {
  // The repeats stand thousands of keys after their first occurrence.
  const std::string text = R"({"z":"first")" + many_members() + R"(,"a":{"y":1,"x":2,"y":3},"z":"last"})";
  auto value = read_json<Value>(text);
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(value->size(), kMany + 2u);
  EXPECT_EQ(write_compact(*value), R"({"z":"last")" + many_members() + R"(,"a":{"y":3,"x":2}})");
  EXPECT_EQ((*value)["k4321"], 4321);

  // The same inside a record's field of any value, and through the value reader.
  auto holder = read_json<Holder>(R"({"extra":)" + text + R"(,"id":"h"})");
  ASSERT_TRUE(holder) << holder.error().display();
  EXPECT_EQ(holder->extra, *value);
  auto again = read_value<Holder>(Value{{"id", "h"}, {"extra", *value}});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(write_compact(again->extra), write_compact(*value));
}

TEST(ObjectMembers, ARepeatedFieldFarFromItsFirstIsRefusedAtItsSecond) {
  const std::string before = R"({"id":"x")" + many_members() + R"(,"id")";
  EXPECT_EQ(read_json<Holder>(before + R"(:"y"})").error().display(),
            fmt::format("duplicate field `id` at line 1 column {}", before.size()));
  // A key repeated inside a value of any type is no field of the record: the last value stands.
  auto holder = read_json<Holder>(R"({"id":"x","extra":{"k":1)" + many_members() + R"(,"k":2}})");
  ASSERT_TRUE(holder) << holder.error().display();
  EXPECT_EQ(holder->extra["k"], 2);
  EXPECT_EQ(holder->extra.begin().key(), "k");
}

TEST(ObjectMembers, AMapIsWrittenInItsKeysOrderAndReadBack) {
  std::map<std::string, std::int64_t> map;
  for (int i = 0; i < kMany; ++i) map[fmt::format("k{}", i)] = i;
  const std::string text = to_compact(map);
  std::string expected = "{";
  for (const auto& [key, value] : map) expected += fmt::format("{}\"{}\":{}", expected.size() > 1 ? "," : "", key, value);
  EXPECT_EQ(text, expected + "}");
  auto back = read_json<std::map<std::string, std::int64_t>>(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, map);
}

}  // namespace
}  // namespace kel::json
