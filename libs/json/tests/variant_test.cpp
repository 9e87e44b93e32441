// Internally tagged variants flattened into a record: which member decides,
// the messages for every way the tag or an alternative's keys go wrong, where
// those messages are placed, and the written key order.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kel/json/json.hpp"

namespace test_variants {

enum class Shade { light, dark };
constexpr std::array<std::string_view, 2> kShadeNames = {"light", "dark"};

struct Dot {
  friend bool operator==(const Dot&, const Dot&) = default;
};
struct Circle {
  std::uint32_t radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Label {
  std::string text;
  Shade shade{};
  std::uint32_t size = 12;  // defaulted with a default of its own
  friend bool operator==(const Label&, const Label&) = default;
};
using Shape = std::variant<Dot, Circle, Label>;

// The variant between fields of the record's own.
struct Item {
  std::string id;
  std::uint32_t count = 0;
  Shape shape;
  std::optional<std::string> note;
};

// The variant as the whole record.
struct Drawing {
  Shape shape;
};

}  // namespace test_variants

using namespace test_variants;
using kel::json::defaulted;
using kel::json::flattened;
using kel::json::optional;
using kel::json::required;

template <>
struct kel::json::Codec<Shade> {
  static HeldResult read_held(const Value& v, Shade& out) {
    std::size_t index = 0;
    auto read = read_held_unit_variant(v, kShadeNames, index);
    if (read) out = static_cast<Shade>(index);
    return read;
  }
  static void write(Shade v, Value& out) { out = std::string(kShadeNames[static_cast<std::size_t>(v)]); }
};

template <>
struct kel::json::Variant<Shape> {
  static constexpr std::string_view tag = "shape";
  static constexpr std::array<std::string_view, 3> names = {"dot", "circle", "label"};
};

template <>
struct kel::json::Record<Dot> {
  static constexpr auto fields = std::tuple{};
};

template <>
struct kel::json::Record<Circle> {
  static constexpr auto fields = std::tuple{required("radius", &Circle::radius)};
};

template <>
struct kel::json::Record<Label> {
  static constexpr auto fields = std::tuple{
      required("text", &Label::text),
      required("shade", &Label::shade),
      defaulted("size", &Label::size),
  };
};

template <>
struct kel::json::Record<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{
      required("id", &Item::id),
      defaulted("count", &Item::count),
      flattened(&Item::shape),
      optional("note", &Item::note),
  };
};

template <>
struct kel::json::Record<Drawing> {
  static constexpr std::string_view name = "Drawing";
  static constexpr auto fields = std::tuple{flattened(&Drawing::shape)};
};

namespace kel::json {
namespace {

TEST(TaggedVariant, ReadsEachTagByNameOrIndexWhereverItStands) {
  struct Case {
    const char* what;
    const char* input;
    Shape want;
  };
  const Case cases[] = {
      {"an alternative without fields", R"({"id":"a","shape":"dot"})", Dot{}},
      {"by name", R"({"id":"a","shape":"circle","radius":3})", Circle{3}},
      {"by index", R"({"id":"a","shape":1,"radius":3})", Circle{3}},
      {"index 0", R"({"id":"a","shape":0})", Dot{}},
      {"tag after its fields, before the record's own",
       R"({"radius":3,"shape":"circle","count":2,"id":"a"})", Circle{3}},
      {"fields on both sides of the own keys", R"({"text":"t","id":"a","shape":"label","shade":"dark"})",
       Label{"t", Shade::dark, 12}},
      {"a defaulted field of the alternative", R"({"id":"a","shape":"label","text":"t","shade":"light","size":3})",
       Label{"t", Shade::light, 3}},
      {"one-member object forms of an enumeration",
       R"({"id":"a","shape":"label","text":"t","shade":{"dark":null}})", Label{"t", Shade::dark, 12}},
      {"an empty object as the unit value", R"({"id":"a","shape":"label","text":"t","shade":{"dark":{}}})",
       Label{"t", Shade::dark, 12}},
      {"the other alternatives' keys are ignored, whatever their values",
       R"({"id":"a","shape":"circle","radius":1,"text":5,"shade":[],"size":"x"})", Circle{1}},
      {"unknown keys are skipped", R"({"id":"a","extra":{"deep":[1,{"x":null}]},"shape":"dot","more":1})",
       Dot{}},
  };
  for (const auto& c : cases) {
    auto item = read_json<Item>(c.input);
    ASSERT_TRUE(item) << c.what << ": " << item.error().display();
    EXPECT_EQ(item->shape, c.want) << c.what;
    EXPECT_EQ(item->id, "a") << c.what;
  }
  auto drawing = read_json<Drawing>(R"({"radius":9,"shape":"circle"})");
  ASSERT_TRUE(drawing) << drawing.error().display();
  EXPECT_EQ(drawing->shape, Shape(Circle{9}));
}

// Errors of the tag and of the alternative's members are found after the
// object has ended, and are placed there.
TEST(TaggedVariant, RefusesBadTagsAndMembersWhereTheObjectEnds) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {R"({"id":"a","radius":3})", "missing field `shape`"},
      {R"({"id":"a","shape":"Circle","radius":3})", "unknown variant `Circle`, expected one of `dot`, `circle`, `label`"},
      {R"({"id":"a","shape":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"id":"a","shape":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"id":"a","shape":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"id":"a","shape":null})", "invalid type: null, expected variant identifier"},
      {R"({"id":"a","shape":false})", "invalid type: boolean `false`, expected variant identifier"},
      {R"({"id":"a","shape":{"dot":null}})", "invalid type: map, expected variant identifier"},
      {R"({"id":"a","shape":"dot","shape":"dot"})", "duplicate field `shape`"},
      // The first tag decides; a bad one stops before a later duplicate.
      {R"({"id":"a","shape":"nope","shape":"dot"})",
       "unknown variant `nope`, expected one of `dot`, `circle`, `label`"},
      {R"({"id":"a","shape":"circle"})", "missing field `radius`"},
      {R"({"id":"a","shape":"label"})", "missing field `text`"},
      {R"({"id":"a","shape":"label","text":"t"})", "missing field `shade`"},
      {R"({"id":"a","shape":"circle","radius":1,"radius":1})", "duplicate field `radius`"},
      // A bad value fails at once, before a later duplicate or a missing key.
      {R"({"id":"a","shape":"label","text":5,"text":"t"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","shape":"circle","radius":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","shape":"circle","radius":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","shape":"circle","radius":27.0})", "invalid type: floating point `27.0`, expected u32"},
      {R"({"id":"a","shape":"circle","radius":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"id":"a","shape":"label","text":"t","shade":"DARK"})", "unknown variant `DARK`, expected `light` or `dark`"},
      {R"({"id":"a","shape":"label","text":"t","shade":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","shape":"label","text":"t","shade":{"dark":null,"light":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"a","shape":"label","text":"t","shade":{"dark":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","shape":"label","text":"t","shade":0})", "invalid type: integer `0`, expected string or map"},
      // The record's own keys are checked first.
      {R"({"shape":"nope"})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto item = read_json<Item>(c.input);
    ASSERT_FALSE(item) << c.input;
    EXPECT_EQ(item.error().display(), c.message + " at line 1 column " + std::to_string(c.input.size())) << c.input;
  }
}

// The record's own keys and the input's syntax fail where they stand, before
// anything of the variant is looked at.
TEST(TaggedVariant, OwnKeysAndSyntaxFailFirstAndInPlace) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"shape":"nope","id":"a","id":"b"})", "duplicate field `id` at line 1 column 29"},
      {R"({"shape":"circle","radius":"x","id":5})", "invalid type: integer `5`, expected a string at line 1 column 37"},
      {R"({"id":"a","shape":tru})", "expected ident at line 1 column 22"},
      {R"({"id":"a","radius":[1,})", "expected value at line 1 column 23"},
      {R"({"id":"a","shape":"dot")", "EOF while parsing an object at line 1 column 23"},
      {R"(["a",0,"dot"])", "invalid type: sequence, expected struct Item at line 1 column 0"},
      {R"(null)", "invalid type: null, expected struct Item at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto item = read_json<Item>(c.input);
    ASSERT_FALSE(item) << c.input;
    EXPECT_EQ(item.error().display(), c.error) << c.input;
  }
}

TEST(TaggedVariant, WritesTheTagThenTheAlternativesFieldsInPlace) {
  EXPECT_EQ(to_compact(Item{"a", 2, Label{"hi", Shade::dark, 3}, std::nullopt}),
            R"({"id":"a","count":2,"shape":"label","text":"hi","shade":"dark","size":3,"note":null})");
  EXPECT_EQ(to_compact(Item{"a", 0, Dot{}, "n"}), R"({"id":"a","count":0,"shape":"dot","note":"n"})");
  EXPECT_EQ(to_compact(Drawing{Circle{4}}), R"({"shape":"circle","radius":4})");
  EXPECT_EQ(to_compact(Drawing{Dot{}}), R"({"shape":"dot"})");
  EXPECT_EQ(to_pretty(Drawing{Circle{4}}), "{\n  \"shape\": \"circle\",\n  \"radius\": 4\n}");
  for (const Shape& shape : {Shape(Dot{}), Shape(Circle{7}), Shape(Label{"x", Shade::light, 0})}) {
    auto back = read_json<Item>(to_compact(Item{"a", 1, shape, std::nullopt}));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->shape, shape);
  }
}

}  // namespace
}  // namespace kel::json
