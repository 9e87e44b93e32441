// The command lines that kel-cmd reads: one JSON object, then nothing but
// white space up to the line's end.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kel/testing/temp_dir.hpp"
#include "kel_cmd_process.hpp"

using kel::cmd::testing::Json;
using kel::cmd::testing::KelCmdOptions;
using kel::cmd::testing::KelCmdProcess;
using kel::cmd::testing::ok;
using kel::test_support::TempDir;
using namespace std::string_literals;

namespace {

TEST(KelCmdLines, NothingButWhiteSpaceFollowsTheObject) {
  struct Case {
    std::string tail;
    bool answered;
  };
  const Case cases[] = {
      {"\0"s, false},        // a NUL right after the object
      {"\0]]"s, false},      // a NUL, then more
      {" \t\0 \r"s, false},  // a NUL among white space
      {"x"s, false},         // other content after the object
      {" \t\r"s, true},      // white space only
  };
  TempDir home;
  auto started = KelCmdProcess::start(KelCmdOptions{home.path(), "http://127.0.0.1:9", {}, {}});
  ASSERT_TRUE(started) << started.error();
  KelCmdProcess& cmd = *started;
  int id = 100;
  for (const auto& c : cases) cmd.write_line(R"({"id":)" + std::to_string(id++) + R"(,"cmd":"app_info"})" + c.tail);
  // Lines are answered in order and app_info inline: every line above has its answer once this one has.
  ASSERT_TRUE(ok(cmd.call("app_info")).is_object());
  id = 100;
  std::size_t refused = 0;
  for (const auto& c : cases) {
    const int line_id = id++;
    if (c.answered) {
      auto answer = cmd.answer(line_id);
      ASSERT_TRUE(answer) << ::testing::PrintToString(c.tail);
      EXPECT_TRUE(ok(*answer).is_object()) << answer->dump();
    } else {
      ++refused;
    }
  }
  ASSERT_EQ(cmd.finish(), 0);
  const Json refusal = {{"id", nullptr},
                        {"err", "expected one JSON object a line: {\"id\": ANY, \"cmd\": NAME, \"args\": {...}}"}};
  EXPECT_EQ(cmd.rest(), std::vector<Json>(refused, refusal));
}

// A line that does not read as JSON is refused with the reader's own
// message, and with its id when that came before the reader stopped.
TEST(KelCmdLines, ALineThatCannotBeReadIsRefusedWithTheReadersMessage) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string first = R"({"id":7,"cmd":"app_info","args":{"a":)";
  const std::string later = R"({"args":{"a":)";
  // The reader takes 127 levels; `levels` of them open in `before`.
  auto too_deep = [](const std::string& before, std::size_t levels) {
    return "recursion limit exceeded at line 1 column " + std::to_string(before.size() + 128 - levels);
  };
  TempDir home;
  auto started = KelCmdProcess::start(KelCmdOptions{home.path(), "http://127.0.0.1:9", {}, {}});
  ASSERT_TRUE(started) << started.error();
  KelCmdProcess& cmd = *started;
  cmd.write_line(first + deep + "}}");
  cmd.write_line(later + deep + R"(},"id":8,"cmd":"app_info"})");
  cmd.write_line(R"({"id":9,"cmd":"app_info","args":{"a":"cut)");
  cmd.write_line(R"({"id":)" + deep + R"(,"cmd":"app_info"})");
  ASSERT_TRUE(ok(cmd.call("app_info")).is_object());

  // Refusals come inline, before the answer just read.
  constexpr auto kAlreadyRead = std::chrono::seconds(10);
  auto seven = cmd.answer(7, kAlreadyRead);
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, (Json{{"id", 7}, {"err", too_deep(first, 2)}}));
  auto nine = cmd.answer(9, kAlreadyRead);
  ASSERT_TRUE(nine);
  EXPECT_EQ(*nine, (Json{{"id", 9}, {"err", "EOF while parsing a string at line 1 column 41"}}));
  ASSERT_EQ(cmd.finish(), 0);
  const std::vector<Json> without_id = {
      {{"id", nullptr}, {"err", too_deep(later, 2)}},
      {{"id", nullptr}, {"err", too_deep(R"({"id":)", 1)}},
  };
  EXPECT_EQ(cmd.rest(), without_id);
}

}  // namespace
