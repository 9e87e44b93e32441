// The record reader's messages and positions, and the two written forms.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kel/json/json.hpp"

namespace test_records {

// Takes part in most of the failure table: signed, unsigned and 32-bit integers, a string, an
// optional, a bool and a list each have their own refusal message to check.
struct Person {
  std::int64_t id = 0;
  std::string name;
  // Null and an absent key both leave this empty. The defaulted fields may be absent too, but they
  // refuse null.
  std::optional<std::string> nick;
  bool admin = false;
  std::uint32_t level = 7;  // a defaulted field with a default of its own
  std::vector<std::string> tags;
  std::uint64_t size = 0;
};

// Like a library entry: defaulted fields stand between required ones.
struct Entry {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> channels;
};

// With no required field, both `{}` and an array shorter than the record are valid input.
struct Body {
  std::string error;
  std::string message;
};

// Holds Entry both in a list and as an optional, so an error raised inside an inner record can be
// followed out to the outer read.
struct Nested {
  std::string id;
  std::vector<Entry> entries;
  std::optional<Entry> extra;
};

}  // namespace test_records

using namespace test_records;
using kel::json::defaulted;
using kel::json::optional;
using kel::json::required;

template <>
struct kel::json::Record<Person> {
  // This is the text that error messages show after `expected struct`.
  static constexpr std::string_view name = "Person";
  // The tuple order matters twice: it gives each field its position in the array form and its
  // place in written output. Its size appears in the messages as `with 7 elements`, so adding a
  // field changes those expectations.
  static constexpr auto fields = std::tuple{
      required("id", &Person::id),          required("name", &Person::name),
      optional("nick", &Person::nick),      defaulted("admin", &Person::admin),
      defaulted("level", &Person::level),   defaulted("tags", &Person::tags),
      defaulted("size", &Person::size),
  };
};

template <>
struct kel::json::Record<Entry> {
  static constexpr std::string_view name = "Entry";
  // The defaulted `description` sits at index 2, between required fields, so in the array form a
  // value for `channels` at index 3 can only come after one for `description`.
  static constexpr auto fields = std::tuple{
      required("id", &Entry::id),
      required("title", &Entry::title),
      defaulted("description", &Entry::description),
      required("channels", &Entry::channels),
  };
};

template <>
struct kel::json::Record<Body> {
  static constexpr std::string_view name = "Body";
  static constexpr auto fields = std::tuple{defaulted("error", &Body::error), defaulted("message", &Body::message)};
};

template <>
struct kel::json::Record<Nested> {
  static constexpr std::string_view name = "Nested";
  // With `omit_if_none`, an empty `extra` leaves no key at all in the output, where the other
  // fields are written even when empty.
  static constexpr auto fields = std::tuple{
      required("id", &Nested::id),
      defaulted("entries", &Nested::entries),
      optional("extra", &Nested::extra).omit_if_none(),
  };
};

namespace kel::json {
namespace {

// Returns the displayed error, or `<ok>` when the read succeeds, so that an input accepted by
// mistake shows up as a plain text mismatch.
template <class T>
std::string error_of(std::string_view input) {
  auto r = read_json<T>(input);
  if (r) return "<ok>";
  return r.error().display();
}

// The input is a C string, so a row cannot hold a NUL byte; other control bytes and invalid UTF-8
// can be given with escapes.
struct ErrorCase {
  const char* input;
  // Columns count bytes from 1. A wrong scalar is reported at its last byte: in `{"id":true` the
  // value ends at 10. A wrong list or object is reported just before its opening bracket, so
  // `{"id":1,"name":[1]}` gives 15 although the bracket is byte 16. A missing field is reported at
  // the closing brace, a duplicate at the end of the second key.
  const char* error;
};

class PersonErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PersonErrors, MessageAndPosition) { EXPECT_EQ(error_of<Person>(GetParam().input), GetParam().error); }

// Integer rows depend on how the number is first classified. 9223372036854775808 still fits 64
// unsigned bits, so it is an integer outside i64 and gives `invalid value`. One below the i64
// minimum, or one above the u64 maximum, fits no 64-bit integer and becomes a floating point,
// which gives `invalid type`. `-0` is also a floating point, because an integer would lose the
// sign.
INSTANTIATE_TEST_SUITE_P(
    Table, PersonErrors,
    ::testing::Values(
        // presence
        ErrorCase{R"({})", "missing field `id` at line 1 column 2"},
        ErrorCase{R"({"id":1})", "missing field `name` at line 1 column 8"},
        ErrorCase{R"({"ID":1,"name":"a"})", "missing field `id` at line 1 column 19"},
        ErrorCase{R"({"id":1,"name":null})", "invalid type: null, expected a string at line 1 column 19"},
        ErrorCase{R"({"id":1,"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 30"},
        ErrorCase{R"({"id":1,"name":"a","admin":null})", "invalid type: null, expected a boolean at line 1 column 31"},
        ErrorCase{R"({"id":1,"id":1,"name":"a"})", "duplicate field `id` at line 1 column 12"},
        // types found
        ErrorCase{R"({"id":"1","name":"a"})", "invalid type: string \"1\", expected i64 at line 1 column 9"},
        ErrorCase{R"({"id":1,"name":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
        ErrorCase{R"({"id":1,"name":[1]})", "invalid type: sequence, expected a string at line 1 column 15"},
        ErrorCase{R"({"id":1,"name":{}})", "invalid type: map, expected a string at line 1 column 15"},
        ErrorCase{R"({"id":true,"name":"a"})", "invalid type: boolean `true`, expected i64 at line 1 column 10"},
        ErrorCase{R"("x")", "invalid type: string \"x\", expected struct Person at line 1 column 3"},
        ErrorCase{R"(null)", "invalid type: null, expected struct Person at line 1 column 4"},
        ErrorCase{R"(7)", "invalid type: integer `7`, expected struct Person at line 1 column 1"},
        // integer ranges and floating point
        ErrorCase{R"({"id":42.0,"name":"a"})", "invalid type: floating point `42.0`, expected i64 at line 1 column 10"},
        ErrorCase{R"({"id":1e3,"name":"a"})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 9"},
        ErrorCase{R"({"id":9223372036854775808,"name":"a"})",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
        ErrorCase{R"({"id":-9223372036854775809,"name":"a"})",
                  "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 26"},
        ErrorCase{R"({"id":1,"name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
        ErrorCase{R"({"id":1,"name":"a","size":18446744073709551616})",
                  "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 46"},
        ErrorCase{R"({"id":1,"name":"a","level":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
        ErrorCase{R"({"id":-0,"name":"a"})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 8"},
        // array form
        ErrorCase{R"([])", "invalid length 0, expected struct Person with 7 elements at line 1 column 2"},
        ErrorCase{R"([1])", "invalid length 1, expected struct Person with 7 elements at line 1 column 3"},
        ErrorCase{R"([1,"a",null,false,1,[],0,9])", "trailing characters at line 1 column 26"},
        ErrorCase{R"([1,"a",null,false,1,[],0,])", "trailing comma at line 1 column 26"},
        // syntax
        ErrorCase{R"({"id":1,"name":"a"} x)", "trailing characters at line 1 column 21"},
        ErrorCase{R"({"id":1,"name":"a"}{})", "trailing characters at line 1 column 20"},
        ErrorCase{R"({"id":1,"name":"a",})", "trailing comma at line 1 column 20"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
        ErrorCase{R"({"id":1,"name":"a)", "EOF while parsing a string at line 1 column 17"},
        ErrorCase{R"({"id":1,"name":"a","tags":["x")", "EOF while parsing a list at line 1 column 30"},
        ErrorCase{R"({"id":)", "EOF while parsing a value at line 1 column 6"},
        ErrorCase{R"({"id":1,"name":"a","nick":nul})", "expected ident at line 1 column 30"},
        ErrorCase{R"({"id":1,"name":"a","nick":x})", "expected value at line 1 column 27"},
        ErrorCase{R"({"id" 1})", "expected `:` at line 1 column 7"},
        ErrorCase{R"({"id":1 "name":"a"})", "expected `,` or `}` at line 1 column 9"},
        ErrorCase{R"({1:2})", "key must be a string at line 1 column 2"},
        ErrorCase{R"({"id":01})", "invalid number at line 1 column 8"},
        ErrorCase{"{\"id\":1,\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        ErrorCase{"{\"id\":1,\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 19"},
        ErrorCase{R"({"id":1,"name":"\ud800"})", "unexpected end of hex escape at line 1 column 23"},
        ErrorCase{R"({"id":1,"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 22"},
        ErrorCase{R"({"id":1,"name":"\q"})", "invalid escape at line 1 column 18"},
        // positions across lines: the column restarts after each line break
        ErrorCase{"{\n  \"id\": 1,\n  \"name\": 2\n}", "invalid type: integer `2`, expected a string at line 3 column 11"},
        ErrorCase{"{\"id\":1,\"name\":\"a\"}\n\n x", "trailing characters at line 3 column 2"}));

// Covers accepted input: keys in another order than declared, an unknown key whose nested value is
// skipped, surrounding whitespace, and null for an optional.
TEST(RecordReader, ReadsObjectAndArrayForms) {
  auto p = read_json<Person>(R"( {"name":"ann","id":-3,"extra":{"deep":[1,{"x":null}]},"nick":null} )");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->id, -3);
  EXPECT_EQ(p->name, "ann");
  EXPECT_FALSE(p->nick);
  EXPECT_EQ(p->level, 7u);  // default of its own

  // Three values fill `id`, `name` and `nick`. The four fields after them are defaulted, so the
  // array may stop here.
  auto a = read_json<Person>("[5,\"bo\",\"b\"]\n");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->nick, "b");
  EXPECT_EQ(a->level, 7u);

  // These are the largest values of i64, u64 and u32. The table refuses the value one above each
  // of them.
  auto full = read_json<Person>(R"({"id":9223372036854775807,"name":"","size":18446744073709551615,"level":4294967295})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->size, 18446744073709551615u);
  EXPECT_EQ(full->level, 4294967295u);
  // The i64 minimum must be read as an integer although its magnitude alone, 9223372036854775808,
  // does not fit i64.
  EXPECT_TRUE(read_json<Person>(R"({"id":-9223372036854775808,"name":""})"));
}

TEST(RecordReader, ArrayFormReportsTheFirstMissingRequiredPosition) {
  // A defaulted field between the last value given and the next required one.
  EXPECT_EQ(error_of<Entry>(R"(["a","b"])"), "invalid length 3, expected struct Entry with 4 elements at line 1 column 9");
  // Here `title` at index 1 is the first required field without a value, so the length is 1. In
  // the case above, index 2 is defaulted and passed over, and the length becomes 3 although only
  // two values were given.
  EXPECT_EQ(error_of<Entry>(R"(["a"])"), "invalid length 1, expected struct Entry with 4 elements at line 1 column 5");
}

TEST(RecordReader, AllDefaultedRecord) {
  auto empty = read_json<Body>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->error, "");
  auto one = read_json<Body>(R"(["code"])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->error, "code");
  EXPECT_EQ(one->message, "");
  // Both fields are filled after `"b"`, so the error points at the start of the third value, byte
  // 10, and not at its end.
  EXPECT_EQ(error_of<Body>(R"(["a","b","c"])"), "trailing characters at line 1 column 10");
  EXPECT_EQ(error_of<Body>(R"({"error":"a","error":"a"})"), "duplicate field `error` at line 1 column 20");
}

// The first two elements are complete and the third lacks `title`. The position is the closing
// brace of that third element: 21 bytes of prefix, two elements of 36 bytes with their commas,
// then 24 bytes, which makes 119.
TEST(RecordReader, ListFailsAsAWholeOnOneBadElement) {
  auto r = read_json<Nested>(R"({"id":"n","entries":[{"id":"1","title":"t","channels":[]},)"
                             R"({"id":"2","title":"t","channels":[]},{"id":"3","channels":[]}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "missing field `title` at line 1 column 119");
}

// Depth 2 gives `[[]]`. The depth must not be negative, since the cast would turn it into a huge
// length.
std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(RecordReader, RecursionLimitCountsSkippedValues) {
  // The record is one level; a skipped value may add 126 more.
  auto ok = "{\"id\":\"x\",\"skip\":" + nested_arrays(126) + "}";
  // One level for the record and 126 for the arrays make 127, the deepest nesting accepted.
  EXPECT_TRUE(read_json<Nested>(ok)) << error_of<Nested>(ok);
  auto deep = "{\"id\":\"x\",\"skip\":" + nested_arrays(127) + "}";
  // The prefix is 17 bytes long and the 127th opening bracket is level 128, so the error falls on
  // byte 17 + 127 = 144, before any closing bracket is read.
  EXPECT_EQ(error_of<Nested>(deep), "recursion limit exceeded at line 1 column 144");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_NE(error_of<Nested>("{\"id\":\"x\",\"skip\":" + nested_arrays(100000) + "}").find("recursion limit exceeded"),
            std::string::npos);
  // Without a record around them the arrays have all 127 levels to themselves; the next line goes
  // one deeper and fails.
  EXPECT_TRUE(read_json<Value>(nested_arrays(127)));
  EXPECT_EQ(read_json<Value>(nested_arrays(128)).error().message, "recursion limit exceeded");
}

TEST(RecordReader, OptionalAndUnit) {
  EXPECT_TRUE(read_json<Unit>(" null \n"));
  EXPECT_EQ(error_of<Unit>("{}"), "invalid type: map, expected unit at line 1 column 0");
  // A leading `n` commits the optional to reading null, so the error is about the literal, at the
  // `i`. Anything else goes to the inner type, as the next line shows with `0`.
  EXPECT_EQ(error_of<std::optional<Unit>>("nil"), "expected ident at line 1 column 2");
  EXPECT_EQ(error_of<std::optional<Unit>>("0"), "invalid type: integer `0`, expected unit at line 1 column 1");
  auto none = read_json<std::optional<Entry>>("null");
  // This checks that the read succeeded; the optional inside it is then checked to be empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(RecordReader, StringsDecodeEscapes) {
  auto s = read_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(UnitVariant, StringAndOneMemberObject) {
  // Static storage lets the lambda below use the array without capturing it.
  static constexpr std::string_view names[] = {"linux-x64", "windows-x64"};
  auto read = [](std::string_view input) -> std::string {
    Reader r(input);
    // 99 is not an index into `names`, so a reader that succeeded without setting the index would
    // be noticed.
    std::size_t index = 99;
    // The end of input is checked only after the variant was read, so the error shown is the first
    // one met.
    if (!r.read_unit_variant(names, index) || !r.end_input()) return r.error().display();
    return std::to_string(index);
  };
  EXPECT_EQ(read(R"("windows-x64")"), "1");
  EXPECT_EQ(read(R"({"linux-x64": null})"), "0");
  EXPECT_EQ(read(R"("Windows-x64")"),
            "unknown variant `Windows-x64`, expected `linux-x64` or `windows-x64` at line 1 column 13");
  EXPECT_EQ(read(R"({"windows-x64":1})"), "invalid type: integer `1`, expected unit at line 1 column 16");
  // After the one member a closing brace must follow, so the comma at byte 20 is the error, even
  // though the second name is known too.
  EXPECT_EQ(read(R"({"windows-x64":null,"linux-x64":null})"), "expected value at line 1 column 20");
  EXPECT_EQ(read("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(read("null"), "expected value at line 1 column 1");
}

TEST(Writers, CompactAndPrettyKeepDeclarationOrder) {
  Nested n{"g", {Entry{"1", "T\"\n\x01", "", {"stable"}}}, std::nullopt};
  EXPECT_EQ(to_compact(n),
            R"({"id":"g","entries":[{"id":"1","title":"T\"\n\u0001","description":"","channels":["stable"]}]})");
  // An empty list stays on one line as `[]` in the pretty form, and the absent `extra` leaves no
  // trailing comma.
  EXPECT_EQ(to_pretty(Nested{"g", {}, std::nullopt}), "{\n  \"id\": \"g\",\n  \"entries\": []\n}");
  EXPECT_EQ(to_pretty(Body{}), "{\n  \"error\": \"\",\n  \"message\": \"\"\n}");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  // Invalid UTF-8 never makes a writer throw.
  EXPECT_NO_THROW(write_compact(Value(std::string("\xff\xfe"))));
}

TEST(Writers, RoundTrip) {
  // Each value differs from its field's default, so a field lost on the way would change the text.
  // The size is the u64 maximum, which a detour through double would round.
  Person p{-1, "x", "n", true, 3, {"a", "b"}, 18446744073709551615u};
  auto back = read_json<Person>(to_pretty(p));
  ASSERT_TRUE(back);
  // Person has no equality operator, so the two are compared through their written form.
  EXPECT_EQ(to_compact(*back), to_compact(p));
}

// JSON has no spelling for NaN or infinity. The null is already there in the Value, not just in
// the text.
TEST(Writers, NonFiniteDoublesAreNull) {
  EXPECT_EQ(to_compact(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_compact(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_TRUE(to_value(std::numeric_limits<double>::infinity()).is_null());
  // The `.0` is kept so that the text reads back as a floating point and not as an integer.
  EXPECT_EQ(to_compact(20.0), "20.0");
}

TEST(FloatText, ShortestFormWithADecimalPoint) {
  EXPECT_EQ(format_f64(1.0), "1.0");
  EXPECT_EQ(format_f64(0.5), "0.5");
  EXPECT_EQ(format_f64(1.5e-7), "1.5e-7");
  // An exponent already marks the number as floating point, so no `.0` is added here, unlike
  // `1.0`.
  EXPECT_EQ(format_f64(1e20), "1e20");
  EXPECT_EQ(format_f64(123456.789), "123456.789");
  EXPECT_EQ(format_f64(0.00012), "0.00012");
}

}  // namespace
}  // namespace kel::json

namespace kel::json {
namespace {

// GTK sets the process locale from the environment; numbers must read the same.
TEST(Numbers, ReadTheSameUnderACommaDecimalLocale) {
  // The name is copied into a string because a later `setlocale` call may overwrite the storage
  // the returned pointer refers to.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // A null result means the locale is unavailable and nothing was changed, so skipping here leaves
  // the process as it was.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/setup.sh generates it)";
  }
  // The locale is in force: the C library now stops at the '.'.
  EXPECT_EQ(std::strtod("1.5", nullptr), 1.0);
  struct Case {
    const char* text;
    double value;
  };
  // Besides plain decimals, the cases cover values too small for a double, which become zero with
  // their sign kept, and integers beyond 64 bits, which become the nearest double.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-2.25e3", -2250.0},
      {"0.000125", 0.000125},
      {"6.02E+23", 6.02e23},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"123456789012345678901234567890.5", 123456789012345678901234567890.5},
  };
  for (const auto& c : cases) {
    auto read = read_json<double>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().display();
    EXPECT_EQ(*read, c.value) << c.text;
    // -0.0 compares equal to 0.0, so only the sign bit can tell whether `-1e-400` kept its sign.
    EXPECT_EQ(std::signbit(*read), std::signbit(c.value)) << c.text;
    // The same text is also read as a value of any type, which must give the same number as the
    // typed read.
    auto any = read_json<Value>(c.text);
    ASSERT_TRUE(any) << c.text;
    EXPECT_EQ(any->get<double>(), c.value) << c.text;
  }
  // Overflow is an error, not infinity. In the last text the exponent alone would fit a double;
  // only together with the long run of digits does it pass the limit.
  for (const char* text : {"1e400", "-1.5e309", "1000000000000000000000000000e300"}) {
    auto read = read_json<double>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, "number out of range") << text;
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace kel::json
