// Decoding tables for the server's records: what each accepts, the exact
// message of what it refuses, and the form in which it is written back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/api/api_error.hpp"
#include "kel/api/game_detail.hpp"
#include "kel/api/invite.hpp"
#include "kel/api/library.hpp"
#include "kel/api/net_selftest.hpp"
#include "kel/api/plan.hpp"
#include "kel/api/session.hpp"
#include "kel/api/user.hpp"

namespace kel {
namespace {

// ok: `expected` is the compact written form ("" when the record is never
// written); failure: `expected` is the reader's message without its position.
struct Case {
  // The JSON text handed to the reader; it also labels the row in failure messages.
  std::string input;
  bool ok;
  std::string expected;
};

// Reads each row as a T. An accepted row is written back in compact form and compared, unless no
// form is given; a refused row must give exactly the listed message. A failed ASSERT leaves just
// this function, so the remaining rows of that table are skipped while the calling test goes on to
// its next table.
template <class T>
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = json::read_json<T>(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << "\n -> " << r.error().display();
      if (!c.expected.empty()) {
        EXPECT_EQ(json::to_compact(*r), c.expected) << c.input;
      }
    } else {
      ASSERT_FALSE(r) << c.input;
      // message is the text without the position; display() adds the line and column, which a
      // separate test below checks.
      EXPECT_EQ(r.error().message, c.expected) << c.input;
    }
  }
}

// A SHA-256 digest is 32 bytes, so 64 hex digits.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
// The same digest as kHexA in capitals, used to show that digests are written back in lower case.
const std::string kHexUpperA(64, 'A');

TEST(Records, User) {
  // A record may be an object or an array of its fields in order. Trailing fields with a default
  // may be left out of the array, but the message for a short one counts them too: 2 given, 4
  // expected. Keys are case-sensitive, so "Username" is skipped as unknown and `username` is then
  // missing. 9223372036854775808 is 2^63, one past the largest i64. An explicit null does not
  // stand for the default of is_admin, and a repeated key is refused even when its value is the
  // same.
  run_table<User>({
      {R"({"id":-3,"username":"u","display_name":"D"})", true,
       R"({"id":-3,"username":"u","display_name":"D","is_admin":false})"},
      {R"({"id":1,"username":"u","display_name":"D","is_admin":true,"x":{"y":[1]}})", true,
       R"({"id":1,"username":"u","display_name":"D","is_admin":true})"},
      {R"([1,"u","D"])", true, R"({"id":1,"username":"u","display_name":"D","is_admin":false})"},
      {R"([1,"u"])", false, "invalid length 2, expected struct User with 4 elements"},
      {R"({"id":1,"username":"u"})", false, "missing field `display_name`"},
      {R"({"id":1,"Username":"u","display_name":"D"})", false, "missing field `username`"},
      {R"({"id":9223372036854775808,"username":"u","display_name":"D"})", false,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":1,"username":"u","display_name":"D","is_admin":null})", false,
       "invalid type: null, expected a boolean"},
      {R"({"id":1,"id":1,"username":"u","display_name":"D"})", false, "duplicate field `id`"},
      {"null", false, "invalid type: null, expected struct User"},
  });
}

TEST(Records, AuthResponse) {
  // The accepted row has no written form, since this record is only read. It also shows that an
  // empty token is let through by the reader and that an unknown key is skipped.
  run_table<AuthResponse>({
      {R"({"token":"","user":{"id":1,"username":"u","display_name":"D"},"extra":1})", true, ""},
      {R"(["t"])", false, "invalid length 1, expected struct AuthResponse with 2 elements"},
      {R"({"user":{"id":1,"username":"u","display_name":"D"}})", false, "missing field `token`"},
  });
}

TEST(Records, InvitePreview) {
  // A null preset_username equals a missing one, and both are left out when written. games and
  // reset also have defaults, but those apply to a missing key alone: null for games is a type
  // error, as is a null inside the list.
  run_table<InvitePreview>({
      {R"({"valid":true})", true, R"({"valid":true,"reset":false,"games":[]})"},
      {R"({"valid":false,"preset_username":null})", true, R"({"valid":false,"reset":false,"games":[]})"},
      {R"([true,"bob",true,["g1","g2"]])", true,
       R"({"valid":true,"preset_username":"bob","reset":true,"games":["g1","g2"]})"},
      {R"({})", false, "missing field `valid`"},
      {R"({"valid":true,"games":null})", false, "invalid type: null, expected a sequence"},
      {R"({"valid":true,"games":["a",null]})", false, "invalid type: null, expected a string"},
      {R"({"valid":null})", false, "invalid type: null, expected a boolean"},
  });
}

TEST(Records, LibraryAndItsGames) {
  // The fewest keys a game can have; reused inside the library rows and as a row of its own.
  const std::string minimal = R"({"id":"g","title":"T","channels":[]})";
  // In "[[]]" the outer array is the record and the inner one its games, whereas "[]" is a record
  // without its one field. The last row shows that an error in the second game surfaces unchanged
  // as the error of the whole library.
  run_table<Library>({
      {R"({"games":[]})", true, R"({"games":[]})"},
      {"[[]]", true, R"({"games":[]})"},
      {"[]", false, "invalid length 0, expected struct Library with 1 element"},
      {"{}", false, "missing field `games`"},
      {R"({"games":null})", false, "invalid type: null, expected a sequence"},
      {R"({"games":[)" + minimal + R"(,{"id":"h","title":"T"}]})", false, "missing field `channels`"},
  });
  // Keys may come in any order but are written in a fixed one, and last_played_at is left out when
  // it has no value. The array ["g","T"] is reported as length 3, not 2: the missing description
  // at index 2 takes its default, and reading then stops at channels, index 3, which has none. The
  // u32 limit is 4294967295. 1e3 counts as floating point although it is a whole number, and is
  // shown as 1000.0.
  run_table<LibraryGame>({
      {minimal, true,
       R"({"id":"g","title":"T","description":"","channels":[],"playtime_seconds":0,"achievements_unlocked":0,"achievements_total":0})"},
      {R"({"achievements_total":4294967295,"last_played_at":0,"playtime_seconds":-5,"channels":[],"title":"T","id":"g","achievements_unlocked":7})",
       true,
       R"({"id":"g","title":"T","description":"","channels":[],"playtime_seconds":-5,"last_played_at":0,"achievements_unlocked":7,"achievements_total":4294967295})"},
      {R"(["g","T","d",[],1,null,2,3])", true,
       R"({"id":"g","title":"T","description":"d","channels":[],"playtime_seconds":1,"achievements_unlocked":2,"achievements_total":3})"},
      {R"(["g","T","d",[]])", true,
       R"({"id":"g","title":"T","description":"d","channels":[],"playtime_seconds":0,"achievements_unlocked":0,"achievements_total":0})"},
      {R"(["g","T"])", false, "invalid length 3, expected struct LibraryGame with 8 elements"},
      {R"({"id":"g","title":"T","channels":[],"achievements_total":4294967296})", false,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"g","title":"T","channels":[],"achievements_total":-1})", false,
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"g","title":"T","channels":[],"playtime_seconds":1.5})", false,
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"g","title":"T","channels":[],"playtime_seconds":1e3})", false,
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"id":"g","title":"T","channels":[],"description":null})", false, "invalid type: null, expected a string"},
      {R"({"id":"g","title":"T","channels":[],"playtime_seconds":null})", false, "invalid type: null, expected i64"},
  });
  // A null release is the same as none and is not written, and an unknown key such as dev does not
  // survive the round trip.
  run_table<ChannelInfo>({
      {R"({"name":"stable"})", true, R"({"name":"stable"})"},
      {R"({"name":"stable","release":null,"dev":true})", true, R"({"name":"stable"})"},
      {R"(["beta"])", true, R"({"name":"beta"})"},
      {R"({"release":null})", false, "missing field `name`"},
  });
}

TEST(Records, ReleasesAndPlatforms) {
  // The platform may also be given as an object with one key and a null value, yet it is written
  // back as a plain string. 18446744073709551615 is the largest u64, so it must pass through
  // without a detour over double. notes has a default while platforms does not, so leaving out the
  // latter is an error.
  run_table<ReleaseSummary>({
      {R"({"platforms":[],"created_at":-5,"version":"1.0","id":3,"x":1})", true,
       R"({"id":3,"version":"1.0","notes":"","created_at":-5,"platforms":[]})"},
      {R"([1,"v","n",2,[{"platform":{"windows-x64":null},"total_size":18446744073709551615,"file_count":2}]])", true,
       R"({"id":1,"version":"v","notes":"n","created_at":2,"platforms":[{"platform":"windows-x64","total_size":18446744073709551615,"file_count":2}]})"},
      {R"([1,"v","n",2])", false, "invalid length 4, expected struct ReleaseSummary with 5 elements"},
      {R"({"id":1,"version":"v","created_at":2})", false, "missing field `platforms`"},
      {R"({"id":1,"version":"v","created_at":2,"platforms":null})", false, "invalid type: null, expected a sequence"},
      {R"({"id":1,"version":"v","notes":null,"created_at":2,"platforms":[]})", false,
       "invalid type: null, expected a string"},
  });
  // Platform names must match exactly, with no trimming and no change of case. The object form
  // takes one key whose value is null; a second key, an empty object or a number gives "expected
  // value". 18446744073709551616 is 2^64 and fits no integer type, so it is read as floating point
  // and refused for its type, whereas -1 is still an integer and is refused for its value.
  run_table<PlatformSummary>({
      {R"({"platform":"linux-x64","total_size":0,"file_count":0})", true,
       R"({"platform":"linux-x64","total_size":0,"file_count":0})"},
      {R"({"platform":"Windows-x64","total_size":0,"file_count":0})", false,
       "unknown variant `Windows-x64`, expected `linux-x64` or `windows-x64`"},
      {R"({"platform":"windows-x64 ","total_size":0,"file_count":0})", false,
       "unknown variant `windows-x64 `, expected `linux-x64` or `windows-x64`"},
      {R"({"platform":{"windows-x64":1},"total_size":0,"file_count":0})", false,
       "invalid type: integer `1`, expected unit"},
      {R"({"platform":{"windows-x64":null,"linux-x64":null},"total_size":0,"file_count":0})", false,
       "expected value"},
      {R"({"platform":{},"total_size":0,"file_count":0})", false, "expected value"},
      {R"({"platform":5,"total_size":0,"file_count":0})", false, "expected value"},
      {R"({"platform":"linux-x64","total_size":18446744073709551616,"file_count":0})", false,
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"platform":"linux-x64","total_size":-1,"file_count":0})", false,
       "invalid value: integer `-1`, expected u64"},
  });
  EXPECT_EQ(fmt_platform(Platform::windows_x64), "windows-x64");
  EXPECT_EQ(fmt_platform(Platform::linux_x64), "linux-x64");
  // Holds on linux-x64 builds; a build for another platform would fail here.
  EXPECT_EQ(kThisPlatform, Platform::linux_x64);
}

TEST(Records, GameDetailAndAchievements) {
  // Here missing optional fields are written as null, unlike in the library's records, which leave
  // them out. progress and unlocked_at are signed, so negative numbers pass. The optional
  // progress_max accepts null or an i64, and a number out of range or with a fraction is an error,
  // not treated as missing.
  run_table<Achievement>({
      {R"({"id":"a","name":"n","description":"d"})", true,
       R"({"id":"a","name":"n","description":"d","hidden":false,"progress_max":null,"icon":null,"progress":0,"unlocked_at":null})"},
      {R"(["a","n","d",true,10,"ic",-3,-7])", true,
       R"({"id":"a","name":"n","description":"d","hidden":true,"progress_max":10,"icon":"ic","progress":-3,"unlocked_at":-7})"},
      {R"({"id":"a","name":"n","description":"d","icon":null})", true, ""},
      {R"({"id":"a","name":"n","description":"d","hidden":null})", false, "invalid type: null, expected a boolean"},
      {R"({"id":"a","name":null,"description":"d"})", false, "invalid type: null, expected a string"},
      {R"({"id":"a","name":"n","description":"d","progress_max":9223372036854775808})", false,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"a","name":"n","description":"d","progress_max":2.5})", false,
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"id":"a","name":"n"})", false, "missing field `description`"},
  });
  const std::string game = R"({"id":"g","title":"T","channels":[]})";
  // The record is never written, so the accepted row lists no form. The last row repeats a key
  // inside a nested achievement, which shows that the duplicate check applies at that depth as
  // well.
  run_table<GameDetail>({
      {R"({"game":)" + game + R"(,"achievements":[],"more":{}})", true, ""},
      {R"({"game":)" + game + "}", false, "missing field `achievements`"},
      {R"({"achievements":[]})", false, "missing field `game`"},
      {R"({"game":)" + game + R"(,"achievements":[{"id":"a","name":"n","description":"d","id":"b"}]})", false,
       "duplicate field `id`"},
  });
}

TEST(Records, PlanManifestAndFiles) {
  // These pieces are spliced into larger inputs and also into expected forms, so their key order
  // must be the writer's order.
  const std::string file = R"({"path":"bin/game","sha256":")" + kHexA + R"(","size":3})";
  const std::string manifest = R"({"platform":"linux-x64","exe":"bin/game","files":[)" + file + "]}";
  // A negative release_id and an expiry of 0 are accepted: the reader checks the type, not whether
  // the value makes sense. In the short array the fifth field, items, is the one missing.
  run_table<Plan>({
      {R"({"release_id":-5,"version":"1","manifest":)" + manifest + R"(,"expires_at":0,"items":[],"x":[1]})", true,
       ""},
      {R"({"release_id":1,"version":"1","manifest":)" + manifest + R"(,"items":[]})", false,
       "missing field `expires_at`"},
      {R"([1,"1",)" + manifest + ",0]", false, "invalid length 4, expected struct Plan with 5 elements"},
  });
  // args may be missing and is then written as an empty list, but null is refused. In the
  // three-element array the last [] is taken as args, which leaves files missing and gives length
  // 3.
  run_table<PlatformManifest>({
      {manifest, true, R"({"platform":"linux-x64","exe":"bin/game","args":[],"files":[)" + file + "]}"},
      {R"({"platform":"linux-x64","exe":"e","args":null,"files":[]})", false,
       "invalid type: null, expected a sequence"},
      {R"(["linux-x64","e",[]])", false, "invalid length 3, expected struct PlatformManifest with 4 elements"},
  });
  // A lower-case "sha256:" prefix is accepted and dropped, and capital digits become lower case,
  // so equal digests end up written alike. "SHA256:" is not recognised as a prefix, so it stays in
  // the text that the message quotes. kHexA.substr(1) has 63 digits, one too few. exec is written
  // only when true, which is why an explicit false disappears.
  run_table<FileEntry>({
      {R"({"path":"a","sha256":"sha256:)" + kHexUpperA + R"(","size":1,"exec":false})", true,
       R"({"path":"a","sha256":")" + kHexA + R"(","size":1})"},
      {R"(["a",")" + kHexA + R"(",1])", true, R"({"path":"a","sha256":")" + kHexA + R"(","size":1})"},
      {R"({"path":"a","sha256":")" + kHexA + R"(","size":1,"exec":true})", true,
       R"({"path":"a","sha256":")" + kHexA + R"(","size":1,"exec":true})"},
      {R"({"path":"a","sha256":")" + kHexA.substr(1) + R"(","size":1})", false,
       "not a sha256 hex digest: " + kHexA.substr(1)},
      {R"({"path":"a","sha256":"SHA256:)" + kHexA + R"(","size":1})", false,
       "not a sha256 hex digest: SHA256:" + kHexA},
      {R"({"path":"a","sha256":5,"size":1})", false, "invalid type: integer `5`, expected a string"},
      {R"({"path":"a","sha256":")" + kHexA + R"(","size":-1})", false, "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","sha256":")" + kHexA + R"(","size":1.5})", false,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"a","sha256":")" + kHexA + R"(","size":1,"exec":null})", false,
       "invalid type: null, expected a boolean"},
  });
}

TEST(Records, PlanItemsAndSources) {
  // The five keys that both kinds of item share, without braces, so that rows can place them
  // before or after the source's own keys.
  const std::string own = R"("to":")" + kHexA + R"(","size":10,"stored_size":4,"stored_sha256":")" + kHexB +
                          R"(","url":"https://cdn/x")";
  auto item = [&](const std::string& source) { return "{" + own + "," + source + "}"; };
  // The expected forms put the shared keys first and kind right after them, whatever order the
  // input had.
  const std::string blob_written = "{" + own + R"(,"kind":"blob","enc":"zstd"})";
  const std::string patch_written = "{" + own + R"(,"kind":"patch","from":")" + kHexB +
                                    R"(","format":"bsdiff","window_log":4294967295})";
  // kind selects which other keys matter, and it may come after them, so their values cannot be
  // judged until it is known; wrong types under the other variant's keys do no harm. It may also
  // be an index: 0 for blob, 1 for patch. So 2 is a bad value, while -1 is not an identifier at
  // all. A second `to` is refused before its value 5 is looked at. The row without url lacks kind
  // too, and url is reported first. Unlike the other records, an item cannot be an array. The
  // message for "sha256:abc" quotes just "abc", as the prefix is removed before the digits are
  // checked.
  run_table<PlanItem>({
      {item(R"("kind":"blob","enc":"zstd")"), true, blob_written},
      // The source's keys may stand first; the other variant's keys are ignored.
      {R"({"kind":"blob","enc":{"zstd":null},"from":5,"format":[],"window_log":"x",)" + own + "}", true,
       blob_written},
      {item(R"("kind":"blob","enc":{"zstd":{}},"extra":[{"a":1}])"), true, blob_written},
      {item(R"("kind":1,"from":"sha256:)" + std::string(64, 'B') +
            R"(","format":"bsdiff","window_log":4294967295,"enc":5)"),
       true, patch_written},
      {item(R"("kind":0,"enc":"none")"), true, ""},
      {item(R"("kind":"patch","from":")" + kHexB + R"(","format":"zstd-prefix","window_log":27)"), true, ""},
      {item(R"("kind":2,"enc":"none")"), false, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {item(R"("kind":"Blob","enc":"none")"), false, "unknown variant `Blob`, expected `blob` or `patch`"},
      {item(R"("kind":-1,"enc":"none")"), false, "invalid type: integer `-1`, expected variant identifier"},
      {item(R"("kind":true,"enc":"none")"), false, "invalid type: boolean `true`, expected variant identifier"},
      {item(R"("kind":"blob","enc":"none","kind":"blob")"), false, "duplicate field `kind`"},
      {item(R"("enc":"none")"), false, "missing field `kind`"},
      {R"({"to":")" + kHexA + R"(","size":1,"stored_size":1,"stored_sha256":")" + kHexA + R"("})", false,
       "missing field `url`"},
      {R"({"to":")" + kHexA + R"(","to":5,"kind":"blob"})", false, "duplicate field `to`"},
      {"[" + own.substr(0, 0) + "1,2,3,4,5,6]", false, "invalid type: sequence, expected struct PlanItem"},
      {item(R"("kind":"blob")"), false, "missing field `enc`"},
      {item(R"("kind":"blob","enc":{})"), false, "invalid value: map, expected map with a single key"},
      {item(R"("kind":"blob","enc":{"zstd":null,"none":null})"), false,
       "invalid value: map, expected map with a single key"},
      {item(R"("kind":"blob","enc":{"zstd":1})"), false, "invalid type: integer `1`, expected unit"},
      {item(R"("kind":"blob","enc":0)"), false, "invalid type: integer `0`, expected string or map"},
      {item(R"("kind":"blob","enc":"ZSTD")"), false, "unknown variant `ZSTD`, expected `zstd` or `none`"},
      {item(R"("kind":"blob","enc":"none","enc":"none")"), false, "duplicate field `enc`"},
      {item(R"("kind":"patch","from":")" + kHexB + R"(","format":"BSDIFF","window_log":1)"), false,
       "unknown variant `BSDIFF`, expected `zstd-prefix` or `bsdiff`"},
      {item(R"("kind":"patch","from":")" + kHexB + R"(","format":"bsdiff","window_log":4294967296)"), false,
       "invalid value: integer `4294967296`, expected u32"},
      {item(R"("kind":"patch","from":")" + kHexB + R"(","format":"bsdiff","window_log":-1)"), false,
       "invalid value: integer `-1`, expected u32"},
      {item(R"("kind":"patch","from":")" + kHexB + R"(","format":"bsdiff","window_log":27.0)"), false,
       "invalid type: floating point `27.0`, expected u32"},
      {item(R"("kind":"patch","from":"sha256:abc","format":"bsdiff","window_log":1)"), false,
       "not a sha256 hex digest: abc"},
      {item(R"("kind":"patch","window_log":1)"), false, "missing field `from`"},
      {item(R"("kind":"patch","from":")" + kHexB + R"(","window_log":1)"), false, "missing field `format`"},
  });
}

TEST(Records, SessionsAndSelfTest) {
  // A session is read but not written, so accepted rows give no form. A past or negative expiry
  // passes the reader; null does not, because expires_at is required.
  run_table<GameSession>({
      {R"({"session_id":7,"token":"s","expires_at":-1,"channel":"stable","x":null})", true, ""},
      {R"([7,"s",1,"beta"])", true, ""},
      {R"({"session_id":7,"token":"s","expires_at":null,"channel":"stable"})", false,
       "invalid type: null, expected i64"},
      {R"({"session_id":7,"token":"s","channel":"stable"})", false, "missing field `expires_at`"},
      {R"([7,"s",1])", false, "invalid length 3, expected struct GameSession with 4 elements"},
  });
  // One relay with its fields filled in, shared by the table and by the check of the decoded
  // values below.
  const std::string relay = R"({"relay":{"id":"r1","addr":"h:1"},"conn":"ff","key":"k","tickets":["a","b"],"expires_at":-2})";
  // In the row with nested arrays, the outermost is the self-test, the next its relays, the next
  // one relay, and ["r","a"] that relay's id and address. The message for a too short inner array
  // names NetRelay, the innermost record, and not the type being read.
  run_table<NetSelfTest>({
      {R"({"relays":[]})", true, ""},
      {R"({"relays":[)" + relay + "]}", true, ""},
      {R"([[[["r","a"],"c","k",[],1]]])", true, ""},
      {R"({"relays":null})", false, "invalid type: null, expected a sequence"},
      {R"({"relays":[{"relay":{"id":"r1","addr":"h:1"},"conn":"ff","key":"k","tickets":["a","b"]}]})", false,
       "missing field `expires_at`"},
      {R"({"relays":[{"relay":{"id":"r1","addr":"h:1"},"conn":"ff","key":"k","tickets":null,"expires_at":1}]})",
       false, "invalid type: null, expected a sequence"},
      {R"({"relays":[{"relay":{"id":"r1","addr":"h:1"},"conn":"ff","key":"k","tickets":[],"expires_at":1.5}]})",
       false, "invalid type: floating point `1.5`, expected i64"},
      {R"({"relays":[{"relay":["r1"],"conn":"ff","key":"k","tickets":[],"expires_at":1}]})", false,
       "invalid length 1, expected struct NetRelay with 2 elements"},
      {"[]", false, "invalid length 0, expected struct NetSelfTest with 1 element"},
  });
  // No written form exists to compare with, so this checks that each value lands in its own field.
  // at(0) throws on an empty list, which fails the test cleanly where [0] would be undefined.
  auto r = json::read_json<NetSelfTest>(R"({"relays":[)" + relay + "]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->relays.at(0), (NetSelfTestRelay{{"r1", "h:1"}, "ff", "k", {"a", "b"}, -2}));
}

TEST(Records, ErrorBody) {
  // A table of its own, because the rows compare two decoded fields instead of a written form.
  struct Want {
    std::string input;
    bool ok;
    std::string error, message;
  };
  // Both fields have defaults, so an empty object and an empty array are accepted as empty texts.
  // Null, a repeated key, a bare string and an array with too many elements are still refused.
  for (const auto& c : std::vector<Want>{
           {"{}", true, "", ""},
           {R"({"error":"e","message":"m","x":[]})", true, "e", "m"},
           {R"(["e"])", true, "e", ""},
           {"[]", true, "", ""},
           {R"(["a","b","c"])", false, "", ""},
           {R"({"error":null})", false, "", ""},
           {R"({"error":"a","error":"a"})", false, "", ""},
           {"\"text\"", false, "", ""},
       }) {
    auto r = json::read_json<ErrorBody>(c.input);
    // Has to be an ASSERT: if a row that should fail were accepted, the comparisons below would
    // say nothing useful about it.
    ASSERT_EQ(r.has_value(), c.ok) << c.input;
    if (r) {
      EXPECT_EQ(r->error, c.error);
      EXPECT_EQ(r->message, c.message);
    }
  }
  // Reading error() is valid here because the loop above has already asserted that this input
  // fails. Two elements fill the two fields, and the third is reported as left over instead of as
  // a wrong length.
  EXPECT_EQ(json::read_json<ErrorBody>(R"(["a","b","c"])").error().message, "trailing characters");
}

TEST(Records, MessagesCarryTheirPosition) {
  // The third line is four spaces followed by {"id": "g"}, so its closing brace stands at column
  // 15, counted from 1. That brace is where the reader learns that no more keys will come.
  // channels is missing as well, but title comes first in the record and is the one named.
  auto r = json::read_json<Library>("{\n  \"games\": [\n    {\"id\": \"g\"}\n  ]\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "missing field `title` at line 3 column 15");
}

TEST(Writers, RequestBodiesArePretty) {
  // An empty list is still written, on one line, while an unset ttl_seconds is left out.
  EXPECT_EQ(json::to_pretty(PlanRequest{}), "{\n  \"have\": []\n}");
  // Dereferencing without a check is fine because the constant has 64 valid digits. The output
  // below must show them in lower case.
  Sha256 upper = *parse_sha256(kHexUpperA);
  EXPECT_EQ(json::to_pretty(PlanRequest{{{"a/b", upper}}, 60}),
            "{\n  \"have\": [\n    {\n      \"path\": \"a/b\",\n      \"sha256\": \"" + kHexA +
                "\"\n    }\n  ],\n  \"ttl_seconds\": 60\n}");
  EXPECT_EQ(json::to_pretty(SessionRequest{"0.1.0", Platform::windows_x64, -42}),
            "{\n  \"launcher_version\": \"0.1.0\",\n  \"platform\": \"windows-x64\",\n  \"release_id\": -42\n}");
  // An empty display_name is sent as an empty string and not dropped, unlike an optional field
  // without a value.
  EXPECT_EQ(json::to_pretty(RedeemRequest{"C-1", "u", "p", ""}),
            "{\n  \"code\": \"C-1\",\n  \"username\": \"u\",\n  \"password\": \"p\",\n  \"display_name\": \"\"\n}");
  EXPECT_EQ(json::write_pretty(json::Value::object()), "{}");
}

TEST(Writers, FrontEndForms) {
  User user{-1, "u\"q", "D", false};
  // The quote inside the username must come out escaped, or the text would end early for whoever
  // parses it.
  EXPECT_EQ(json::write_compact(write_user(user)),
            R"({"id":-1,"username":"u\"q","display_name":"D","is_admin":false})");
  EXPECT_EQ(invite_preview_json(InvitePreview{true, std::nullopt, false, {}}),
            R"({"valid":true,"reset":false,"games":[]})");

  // One channel has a release and the other has none, so the expected text shows both shapes: a
  // nested object, and no release key at all.
  LibraryGame game{"g", "T", "", {{"stable", ReleaseSummary{1, "v", "", 2, {}}}, {"beta", std::nullopt}}, 0,
                   std::nullopt, 0, 0};
  json::Value entry = json::Value::object();
  // Adds the game's keys to an object the caller owns, so that the caller can append its own, here
  // local, after them. The check on write_library_game further down makes sure that such an extra
  // stays out of the plain form.
  write_library_game_fields(game, entry);
  entry["local"] = nullptr;
  EXPECT_EQ(json::write_compact(entry),
            R"({"id":"g","title":"T","description":"","channels":[{"name":"stable","release":{"id":1,"version":"v","notes":"","created_at":2,"platforms":[]}},{"name":"beta"}],"playtime_seconds":0,"achievements_unlocked":0,"achievements_total":0,"local":null})");
  EXPECT_EQ(json::write_compact(write_library_game(game)).find("\"local\""), std::string::npos);
  // progress_max has no value and appears as null, while icon and unlocked_at are set, so both
  // cases of an optional field show up in one record.
  EXPECT_EQ(json::write_compact(write_achievement(Achievement{"a", "n", "d", false, std::nullopt, "h", 0, 5})),
            R"({"id":"a","name":"n","description":"d","hidden":false,"progress_max":null,"icon":"h","progress":0,"unlocked_at":5})");
}

TEST(Readers, UserOfTheStoredSignIn) {
  // The spaces after colons and commas are deliberate variety: the reader must not depend on the
  // compact form. The second input lacks display_name, which has no default.
  auto u = read_user(R"({"id": 4, "username": "u", "display_name": "D", "is_admin": true})");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (User{4, "u", "D", true}));
  EXPECT_FALSE(read_user(R"({"id": 4, "username": "u"})"));
}

TEST(Readers, FileEntryListsAndPlatforms) {
  // The list mixes both forms of a record, an object and an array whose fourth element is exec.
  // Reading files[1].exec as true below proves that the array's positions are mapped correctly.
  const std::string good = R"([{"path":"a","sha256":")" + kHexA + R"(","size":1},["b",")" + kHexB + R"(",2,true]])";
  json::Reader r(good);
  std::vector<FileEntry> files;
  ASSERT_TRUE(read_file_entries(r, files));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[1].exec);
  // The first entry is good and the second lacks its digest, so the failure comes after one entry
  // has already been read.
  const std::string broken = R"([{"path":"a","sha256":")" + kHexA + R"(","size":1},{"path":"b"}])";
  json::Reader bad(broken);
  // files still holds the two entries from the first read. Had the reader cleared it or appended
  // the good entry before failing, the size would be 0, 1 or 3 instead of 2.
  EXPECT_FALSE(read_file_entries(bad, files));
  EXPECT_EQ(files.size(), 2u);  // untouched by the failed read

  json::Reader p("{\"windows-x64\": null}");
  // Starts out as the other platform, so a read that reported success without storing a value
  // would be caught.
  Platform platform = Platform::linux_x64;
  ASSERT_TRUE(read_platform(p, platform));
  EXPECT_EQ(platform, Platform::windows_x64);
}

}  // namespace
}  // namespace kel
