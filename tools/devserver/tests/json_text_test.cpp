// JSON text as the devserver reads it: nothing but white space after the value.

#include <gtest/gtest.h>

#include <string>

#include "json_text.hpp"
#include "test_support.hpp"

namespace kel::devserver::test {
namespace {

using namespace std::string_literals;

struct TailCase {
  std::string text;
  bool json;
};

const TailCase kTails[] = {
    {"{\"a\":1}\0"s, false},          // a NUL right after the value
    {"{\"a\":1}\0]]"s, false},        // a NUL, then more
    {"{\"a\":1} \n\0\t "s, false},    // a NUL among white space
    {"[1,2\0]"s, false},              // a NUL inside the value
    {"{\"a\":1}x"s, false},           // other content after the value
    {"{\"a\":1} \n\t\r"s, true},      // white space only
};

TEST(DevserverJsonText, NothingButWhiteSpaceFollowsTheValue) {
  for (const auto& c : kTails) {
    EXPECT_EQ(!parse_json(c.text).is_discarded(), c.json) << ::testing::PrintToString(c.text);
    if (c.json) {
      EXPECT_EQ(parse_json(c.text, true), nlohmann::json({{"a", 1}}));
    } else {
      EXPECT_THROW(parse_json(c.text, true), nlohmann::json::parse_error) << ::testing::PrintToString(c.text);
    }
  }
}

TEST(DevserverJsonText, ARequestBodyWithANulByteIsRefused) {
  auto server = start_server();
  httplib::Client cli("127.0.0.1", server.port());
  const std::string login = R"({"username":"tester","password":"tester"})";
  auto refused = cli.Post("/api/v1/auth/login", login + "\0]]"s, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_NE(refused->body.find("the request body is not a JSON object"), std::string::npos) << refused->body;
  auto signed_in = cli.Post("/api/v1/auth/login", login + " \n", "application/json");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 200) << signed_in->body;
}

}  // namespace
}  // namespace kel::devserver::test
