// Reading the page's messages: one JSON object and nothing after it but white
// space; its members as the page wrote them.

#include "shell/page_message.hpp"

#include <gtest/gtest.h>

#include <string>

using kel::launcher::read_page_message;
using namespace std::string_literals;

namespace {

std::string outcome(const std::string& text) {
  auto read = read_page_message(text);
  return read ? "<ok> " + read->cmd : read.error();
}

TEST(ShellPageMessage, NothingButWhiteSpaceFollowsTheMessage) {
  const std::string message = R"({"cmd":"app_info"})";
  // Deep enough for the nesting bound: what follows still decides first.
  const std::string deep = R"({"cmd":"app_info","args":{"x":)" + std::string(70, '[') + std::string(70, ']') + "}}";
  const std::string refused = "invalid message from the page";
  const std::pair<std::string, std::string> cases[] = {
      {message + "\0"s, refused},         // a NUL right after the message
      {message + "\0]]"s, refused},       // a NUL, then more
      {message + " \n\0\t"s, refused},    // a NUL among white space
      {message + "x", refused},           // other content, for comparison
      {deep + "\0x"s, refused},           // as "x" after a message nested too deep
      {deep + "x", refused},
      {message + " \n\t\r", "<ok> app_info"},  // white space only
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << ::testing::PrintToString(text);
}

TEST(ShellPageMessage, MembersKeepThePagesOrderAndARepeatedKeyItsLastValue) {
  std::string args = R"({"b":1)";
  for (int i = 0; i < 2000; ++i) args += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  const std::string message = R"({"cmd":"first","args":)" + args + R"(,"a":2,"b":3},"cmd":"app_info"})";
  auto read = read_page_message(message);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->cmd, "app_info");
  std::string expected = R"({"b":3)" + args.substr(6) + R"(,"a":2})";
  EXPECT_EQ(kel::json::write_compact(read->args), expected);
}

}  // namespace
