// The command lines that kel-cmd reads: one JSON object, then nothing but
// white space up to the line's end.

#include <gtest/gtest.h>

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

}  // namespace
