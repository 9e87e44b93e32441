// Reading a value that was already parsed: the messages are those of reading
// values (no position; a list longer than its type takes has "invalid
// length"), while reading the same text keeps the messages of reading text.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/json/json.hpp"

namespace value_records {

enum class Arch { x64, arm64 };

struct Build {
  std::string id;
  std::int64_t size = 0;
  std::optional<std::string> note;
  std::uint32_t level = 0;
  std::vector<std::pair<std::string, std::string>> env;
  Arch arch = Arch::x64;
};

}  // namespace value_records

using namespace value_records;

template <>
struct kel::json::Codec<Arch> {
  static constexpr std::string_view names[] = {"x64", "arm64"};
  static bool read(Reader& r, Arch& out) {
    std::size_t index = 0;
    if (!r.read_unit_variant(names, index)) return false;
    out = static_cast<Arch>(index);
    return true;
  }
  static void write(Arch v, Value& out) { out = std::string(names[static_cast<std::size_t>(v)]); }
};

template <>
struct kel::json::Record<Build> {
  static constexpr std::string_view name = "Build";
  static constexpr auto fields = std::tuple{
      required("id", &Build::id),      required("size", &Build::size),   optional("note", &Build::note),
      defaulted("level", &Build::level), defaulted("env", &Build::env), defaulted("arch", &Build::arch),
  };
};

namespace kel::json {
namespace {

std::string value_message(std::string_view input) {
  auto read = read_value<Build>(Value::parse(input));
  if (read) return "<ok>";
  EXPECT_FALSE(read.error().position.has_value()) << input;
  return read.error().display();
}

std::string text_message(std::string_view input) {
  auto read = read_json<Build>(input);
  return read ? "<ok>" : read.error().display();
}

TEST(ValueReader, MessagesOfValuesAndOfText) {
  struct Case {
    const char* input;
    const char* value;  // read_value of the parsed input
    const char* text;   // read_json of the input
  };
  const Case cases[] = {
      // invalid type
      {R"("b")", R"(invalid type: string "b", expected struct Build)",
       R"(invalid type: string "b", expected struct Build at line 1 column 3)"},
      {"null", "invalid type: null, expected struct Build", "invalid type: null, expected struct Build at line 1 column 4"},
      {R"({"id":5,"size":1})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"b","size":1.5})", "invalid type: floating point `1.5`, expected i64",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
      {R"({"id":"b","size":1,"env":{}})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"id":"b","size":1,"env":["A"]})", R"(invalid type: string "A", expected a tuple of size 2)",
       R"(invalid type: string "A", expected a tuple of size 2 at line 1 column 29)"},
      // invalid value
      {R"({"id":"b","size":1,"level":-1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      // invalid length: too few the same, too many only for values
      {R"({"id":"b","size":1,"env":[["A"]]})", "invalid length 1, expected a tuple of size 2",
       "invalid length 1, expected a tuple of size 2 at line 1 column 31"},
      {R"({"id":"b","size":1,"env":[[]]})", "invalid length 0, expected a tuple of size 2",
       "invalid length 0, expected a tuple of size 2 at line 1 column 28"},
      {R"({"id":"b","size":1,"env":[["A","B","C"]]})", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 36"},
      {R"({"id":"b","size":1,"env":[["A","B","C",["D"]]]})", "invalid length 4, expected fewer elements in array",
       "trailing characters at line 1 column 36"},
      {R"(["b"])", "invalid length 1, expected struct Build with 6 elements",
       "invalid length 1, expected struct Build with 6 elements at line 1 column 5"},
      {R"(["b",1,null,0,[],"x64",7])", "invalid length 7, expected fewer elements in array",
       "trailing characters at line 1 column 24"},
      // missing field
      {R"({"size":1})", "missing field `id`", "missing field `id` at line 1 column 10"},
      // duplicate field: only text can hold one; the parsed value keeps the last
      {R"({"id":"a","id":"b","size":1})", "<ok>", "duplicate field `id` at line 1 column 14"},
      // unknown variant and the other forms of an enumeration
      {R"({"id":"b","size":1,"arch":"mips"})", "unknown variant `mips`, expected `x64` or `arm64`",
       "unknown variant `mips`, expected `x64` or `arm64` at line 1 column 32"},
      {R"({"id":"b","size":1,"arch":{"arm64":null}})", "<ok>", "<ok>"},
      {R"({"id":"b","size":1,"arch":{"arm64":1}})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit at line 1 column 36"},
      {R"({"id":"b","size":1,"arch":{"x64":null,"arm64":null}})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 38"},
      {R"({"id":"b","size":1,"arch":{}})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 28"},
      {R"({"id":"b","size":1,"arch":null})", "invalid type: null, expected string or map",
       "expected value at line 1 column 27"},
      {R"({"id":"b","size":1,"arch":3})", "invalid type: integer `3`, expected string or map",
       "expected value at line 1 column 27"},
      // what reads, reads the same
      {R"(["b",1,null,0,[["A","B"]],"arm64"])", "<ok>", "<ok>"},
      {R"({"id":"b","size":-1,"other":[1,{"x":[]}]})", "<ok>", "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_message(c.input), c.value) << c.input;
    EXPECT_EQ(text_message(c.input), c.text) << c.input;
  }
}

TEST(ValueReader, ReadsWhatTheTextReaderReads) {
  const Value parsed = Value::parse(R"({"env":[["A","1"]],"size":9007199254740993,"id":"é\u0001","arch":"arm64"})");
  auto read = read_value<Build>(parsed);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->id, "\xc3\xa9\x01");
  EXPECT_EQ(read->size, 9007199254740993);
  EXPECT_EQ(read->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_EQ(read->arch, Arch::arm64);
  EXPECT_FALSE(read->note);
  EXPECT_EQ(read_value<std::string>(Value("x")), "x");
  EXPECT_EQ(read_value<bool>(Value(1)).error().message, "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace kel::json
