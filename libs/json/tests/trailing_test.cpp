// What may follow the one value of a whole input: white space only. A NUL
// byte is content like any other, refused where it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/json/json.hpp"

namespace trailing_records {
struct Named {
  std::string id;
};
}  // namespace trailing_records

template <>
struct kel::json::Record<trailing_records::Named> {
  static constexpr std::string_view name = "Named";
  static constexpr auto fields = std::tuple{kel::json::required("id", &trailing_records::Named::id)};
};

namespace kel::json {
namespace {

using namespace std::string_literals;
using trailing_records::Named;

struct Tail {
  std::string text;
  std::string error;  // after the value's last byte on line 1, column C; "<ok>" when accepted
};

// The value is on line 1, `C` stands for the column just after it.
const Tail kTails[] = {
    {"\0"s, "trailing characters at line 1 column C+1"},      // a NUL right after the value
    {"\0]]"s, "trailing characters at line 1 column C+1"},    // a NUL, then more
    {" \t\0 "s, "trailing characters at line 1 column C+3"},  // a NUL among white space
    {" \r\n\0"s, "trailing characters at line 2 column 1"},   // ... on the next line
    {"x"s, "trailing characters at line 1 column C+1"},       // other content, for comparison
    {" \t\r\n "s, "<ok>"},                                    // white space only
};

std::string expected_error(const Tail& tail, std::size_t c) {
  std::string text = tail.error;
  for (std::size_t add = 1; add <= 3; ++add) {
    const std::string mark = "C+" + std::to_string(add);
    if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), std::to_string(c + add));
  }
  return text;
}

template <class T>
std::string outcome(std::string_view input) {
  auto read = read_json<T>(input);
  return read ? "<ok>" : read.error().display();
}

// Each entry point that reads a whole input, through the codec of each kind of value.
TEST(TrailingInput, OnlyWhiteSpaceMayFollowTheValue) {
  struct EntryPoint {
    std::string value;
    std::string (*read)(std::string_view);
  };
  const EntryPoint readers[] = {
      {R"({"id":"a"})", &outcome<Named>},
      {R"(["a"])", &outcome<Named>},
      {R"({"id":"a","x":[1,{"y":null}]})", &outcome<Value>},
      {R"([1,2.5,"s"])", &outcome<std::vector<Value>>},
      {R"("text")", &outcome<std::string>},
      {"12", &outcome<std::uint64_t>},
      {"-1.5", &outcome<double>},
      {"true", &outcome<bool>},
      {"null", &outcome<Unit>},
      {"null", &outcome<std::optional<Named>>},
  };
  for (const auto& reader : readers) {
    for (const auto& tail : kTails) {
      EXPECT_EQ(reader.read(reader.value + tail.text), expected_error(tail, reader.value.size()))
          << ::testing::PrintToString(reader.value + tail.text);
    }
  }
}

TEST(TrailingInput, TheReadersEndOfInputRefusesANulByte) {
  for (const auto& tail : kTails) {
    const std::string input = "[]" + tail.text;
    Reader r(input);
    Value value;
    const bool read = r.read_any(value) && r.end_input();
    EXPECT_EQ(read ? std::string("<ok>") : r.error().display(), expected_error(tail, 2))
        << ::testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace kel::json
