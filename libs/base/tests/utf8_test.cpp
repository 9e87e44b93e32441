/*
 * Checks UTF-8 validation and lossy conversion over one table, so each input is tested for both
 * results.
 */
#include "kel/base/utf8.hpp"

#include <gtest/gtest.h>

namespace kel {
namespace {

TEST(Utf8, ValidityAndLossyText) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // In these cases each rejected byte gets its own U+FFFD: a cut E2 82 yields two. "\xFF" "b" is
  // split because b would otherwise join the hex escape.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x8E\xAE", true, "\xF0\x9F\x8E\xAE"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},              // overlong "/"
      {"\xED\xA0\x80", false, r + r + r},      // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // past U+10FFFF
      {"\xE2\x82", false, r + r},              // cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace
}  // namespace kel
