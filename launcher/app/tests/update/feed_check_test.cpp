// The update check against a local HTTPS feed signed in the test: every way a
// feed can be tampered with or broken is refused with its own text, and only
// a newer, correctly signed release with a build for this platform is offered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "feed_fixture.hpp"
#include "update/feed_check.hpp"
#include "update/signed_payload.hpp"
#include "update/version_compare.hpp"
#include "kel/testing/connect_proxy.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/proxy_environment.hpp"

namespace kel::launcher {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::signed_feed;

// Most cases sign a release text with the fixture's key, wrap it as base64 with its signature in a
// feed document, serve that under a path of its own and run check_launcher_update on it. The
// result has three outcomes: an error text, success without a value for no update, and success
// with the release found. Tables of rows vary one part at a time and sign the rest correctly, so
// the expected text shows which step refused. The last tests call the version comparison and the
// base64 decoder directly, without a server.
constexpr std::string_view kFeedPath = "/dravo/kel-launcher/files/latest.json";
// Has the form of a SHA-256 digest and belongs to no real file; the check reads a build's
// description and does not download the build.
const std::string kDigest(64, 'a');

// `sha256` goes in as given, so callers can pass a prefixed, upper-case or broken digest.
std::string build_json(std::uint64_t size, std::string_view sha256 = kDigest) {
  return "{\"url\":\"https://127.0.0.1:1/vorn-game-launcher\",\"sha256\":\"" + std::string(sha256) +
         "\",\"size\":" + std::to_string(size) + "}";
}

// `platforms` is finished JSON, and `extra` is pasted in right after the version: it is either
// empty or starts with its own comma. Passing "" yields a release without notes.
std::string release_json(std::string_view version, std::string_view platforms,
                         std::string_view extra = ",\"notes\":\"Faster installs\"") {
  return "{\"version\":\"" + std::string(version) + "\"" + std::string(extra) +
         ",\"published_at\":1700000000,\"platforms\":" + std::string(platforms) + "}";
}

// Built when the program starts, from kDigest by way of build_json's default argument. kDigest has
// to stay above it in this file, since globals of one file are initialised from top to bottom.
const std::string kNewer = release_json("0.2.0", "{\"linux-x64\":" + build_json(1234) + "}");

// The base64 text of `bytes` with its last symbol's unused bits set: the same
// bytes, written the non-canonical way.
std::string with_unused_bits_set(std::string text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Counts the '=' signs at the end. "QQ==" has its last symbol at index 1, so 4 - 1 - 1 gives 2.
  const std::size_t pads = text.size() - text.find_last_not_of('=') - 1;
  char& last = text[text.size() - pads - 1];
  // With one pad two low bits are unused, with two pads four, and the mask stays within them:
  // "QUI=" becomes "QUJ=" and "QQ==" becomes "QT==". Callers must pass padded text, because
  // without a pad these bits would be data.
  last = alphabet[alphabet.find(last) | (pads == 1 ? 0x1 : 0x3)];
  return text;
}

// Flipping the lowest bit changes the byte for certain. At index 20 of kNewer the 'n' of "notes"
// becomes 'o', so the payload is still valid JSON and only its signature no longer fits. `at` must
// lie inside the text.
std::string flip_byte(std::string text, std::size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x01);
  return text;
}

class FeedCheckTest : public ::testing::Test {
 protected:
  // Each call serves its body under a new numbered path, so rows do not see each other's feeds. An
  // empty `key_hex` stands for the fixture's own key, which means that an empty key cannot be
  // tested through this helper.
  UpdateCheck check(std::string body, std::string key_hex = {}) {
    const std::string path = "/case/" + std::to_string(next_case_++) + std::string(kFeedPath);
    server_.serve(path, std::move(body));
    return check_launcher_update(feed_at(path, key_hex.empty() ? key_.public_hex() : key_hex));
  }

  // For tests that set up the server's answer themselves. The CA file makes the client accept the
  // local server's certificate.
  FeedSource feed_at(const std::string& path, std::string key_hex) {
    return FeedSource{server_.url(path), std::move(key_hex), UpdateHttpOptions{server_.ca_file()}};
  }

  // Another default-constructed FeedKey is a different key, which the "signed by another key" row
  // relies on.
  test::FeedKey key_;
  test::FeedServer server_;
  int next_case_ = 0;
};

TEST_F(FeedCheckTest, NewerSignedReleaseIsOfferedWithItsInfo) {
  // Combines forms that must all be accepted: a "v" before the version, a "sha256:" prefix,
  // upper-case digits and a foreign platform listed first.
  const std::string release = release_json(
      "v0.2.0", "{\"windows-x64\":" + build_json(99) + ",\"linux-x64\":" + build_json(1234, "sha256:" + std::string(64, 'B')) + "}");
  auto result = check(signed_feed(release, key_));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The outer result says whether the check worked, the inner one whether there is an update; both
  // must be tested before the double dereference.
  ASSERT_TRUE(result->has_value());
  const FoundUpdate& found = **result;
  // The size is the Linux build's 1234, not the 99 of the build listed first, and the version
  // keeps its "v" as published.
  EXPECT_EQ(found.info, (UpdateInfo{"v0.2.0", "Faster installs", 1234, false}));
  // Compares the text itself, so the order and the names of the keys are fixed here as well as the
  // values.
  EXPECT_EQ(json::to_compact(found.info), R"({"version":"v0.2.0","notes":"Faster installs","size":1234,"managed":false})");
  // The whole release is kept, every platform of it.
  EXPECT_EQ(found.release.published_at, 1700000000);
  ASSERT_EQ(found.release.platforms.size(), 2u);
  EXPECT_EQ(found.release.platforms.at(Platform::windows_x64).size, 99u);
  // The digest is stored in one form: the prefix is gone and the 64 'B' digits have become
  // lower-case.
  EXPECT_EQ(found.release.platforms.at(Platform::linux_x64).sha256.hex(), std::string(64, 'b'));
  EXPECT_EQ(found.release.platforms.at(Platform::linux_x64).url, "https://127.0.0.1:1/vorn-game-launcher");
  // The launcher's credentials never go to the feed.
  for (const auto& request : server_.requests()) EXPECT_FALSE(request.authorization.has_value());
}

// `release` is the unsigned text; the test signs it, so a row differs from an offered release only
// in its version or platforms.
struct NoUpdateRow {
  const char* name;
  std::string release;
};

TEST_F(FeedCheckTest, ReleasesThatAreNotNewerOrLackThisPlatformAreNoUpdate) {
  // The running version counts as 0.1.0. The first three rows have a build for this platform but
  // are not newer; the last two are newer but have no build for it.
  const NoUpdateRow rows[] = {
      {"same version", release_json("0.1.0", "{\"linux-x64\":" + build_json(1) + "}")},
      {"older version", release_json("0.0.9", "{\"linux-x64\":" + build_json(1) + "}")},
      {"pre-release of the same version", release_json("0.1.0-beta", "{\"linux-x64\":" + build_json(1) + "}")},
      {"only another platform", release_json("0.2.0", "{\"windows-x64\":" + build_json(1) + "}")},
      {"no platform at all", release_json("0.2.0", "{}")},
  };
  for (const auto& row : rows) {
    auto result = check(signed_feed(row.release, key_));
    // Nothing to offer is a success, not an error, so a refusal here fails the row with its text.
    ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error();
    EXPECT_FALSE(result->has_value()) << row.name;
  }
}

// `feed` is a function because the signing key exists only once the fixture has been built, while
// the rest of the row is plain data.
struct AcceptedRow {
  const char* name;
  std::function<std::string(const test::FeedKey&)> feed;
  std::uint64_t linux_size;
  std::string notes;
};

TEST_F(FeedCheckTest, AcceptedFeedForms) {
  const AcceptedRow rows[] = {
      {"upper-case signature digits",
       [](const test::FeedKey& key) {
         std::string signature = key.sign_hex(kNewer);
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return test::feed_document(test::base64(kNewer), signature);
       },
       1234, "Faster installs"},
      {"platform given twice: the later build wins",
       [](const test::FeedKey& key) {
         // The two builds differ only in size, 1 and 2, so the size found tells which of them was
         // kept.
         return test::signed_feed(
             release_json("0.2.0", "{\"linux-x64\":" + build_json(1) + ",\"linux-x64\":" + build_json(2) + "}"), key);
       },
       2, "Faster installs"},
      {"no notes",
       [](const test::FeedKey& key) {
         // A release without notes is accepted, and its notes come out as an empty string.
         return test::signed_feed(release_json("0.2.0", "{\"linux-x64\":" + build_json(7) + "}", ""), key);
       },
       7, ""},
      {"release as an array of its values",
       [](const test::FeedKey& key) {
         // An array is read by position: version, notes, published_at and platforms, and for the
         // build its url, digest and size.
         return test::signed_feed("[\"0.2.0\",\"n\",5,{\"linux-x64\":[\"u\",\"" + kDigest + "\",8]}]", key);
       },
       8, "n"},
      {"blanks around both documents",
       [](const test::FeedKey& key) {
         // The inner blanks are part of the signed bytes, the outer ones lie outside the payload;
         // neither may disturb the reading.
         return " \n" + test::signed_feed("\n " + kNewer + " \n", key) + " \r\n\t";
       },
       1234, "Faster installs"},
      {"unknown keys skipped",
       [](const test::FeedKey& key) {
         // signed_feed returns an object, so substr(1) drops its opening brace and the new key is
         // put in front. The unknown key "channel" sits inside the signed release, which covers
         // both levels.
         return "{\"extra\":[1,{}]," +
                test::signed_feed(release_json("0.2.0", "{\"linux-x64\":" + build_json(3) + "}",
                                               ",\"notes\":\"x\",\"channel\":\"beta\""),
                                  key)
                    .substr(1);
       },
       3, "x"},
  };
  for (const auto& row : rows) {
    auto result = check(row.feed(key_));
    ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error();
    ASSERT_TRUE(result->has_value()) << row.name;
    EXPECT_EQ((*result)->info.size, row.linux_size) << row.name;
    EXPECT_EQ((*result)->info.notes, row.notes) << row.name;
  }
}

// `expect` is a function so that a row can ask for the whole text or only for parts of it.
struct RefusedRow {
  const char* name;
  std::function<std::string(const test::FeedKey&)> feed;
  std::function<void(const std::string&)> expect;
};

// The text is copied into the lambda, which outlives this call inside a row.
auto exactly(std::string text) {
  return [text](const std::string& error) { EXPECT_EQ(error, text); };
}
// All matchers passed must hold for the error text. They are captured by copy for the same reason
// as above.
template <class... M>
auto matches(M... matchers) {
  return [=](const std::string& error) { EXPECT_THAT(error, ::testing::AllOf(matchers...)); };
}
// Fixes only the beginning of the message, for rows where the symbol and offset that follow do not
// matter.
auto base64_fault() {
  return matches(StartsWith("invalid base64"));
}

TEST_F(FeedCheckTest, TamperedAndBrokenFeedsAreRefusedWithTheirText) {
  using test::base64;
  using test::feed_document;
  using test::signed_feed;
  // Signs whatever text it is given, however broken, so such a row is refused for the release's
  // content and not for its signature.
  const auto released = [](std::string release) {
    return [release](const test::FeedKey& key) { return signed_feed(release, key); };
  };
  // The wording tells the two levels apart: faults in the feed document begin with "json: ",
  // faults in the signed release do not. Signature faults have two texts, one for a malformed
  // signature and one for a well-formed signature that does not verify.
  const RefusedRow rows[] = {
      {"one payload byte flipped after signing",
       [](const test::FeedKey& key) { return feed_document(base64(flip_byte(kNewer, 20)), key.sign_hex(kNewer)); },
       exactly(std::string(kSignatureInvalid))},
      {"signed by another key",
       [](const test::FeedKey&) { return signed_feed(kNewer, test::FeedKey()); },
       exactly(std::string(kSignatureInvalid))},
      {"one signature byte flipped",
       [](const test::FeedKey& key) {
         std::string signature = key.sign_hex(kNewer);
         // A '0' becomes '1' and any other digit '0', so the character does change and the length
         // stays at 128. The signature is well formed and fails in the verification itself.
         signature[5] = signature[5] == '0' ? '1' : '0';  // still a hexadecimal digit
         return feed_document(base64(kNewer), signature);
       },
       exactly(std::string(kSignatureInvalid))},
      {"signature of 127 characters",
       [](const test::FeedKey& key) { return feed_document(base64(kNewer), key.sign_hex(kNewer).substr(1)); },
       exactly(std::string(kBadSignature))},
      {"signature of 129 characters",
       [](const test::FeedKey& key) { return feed_document(base64(kNewer), key.sign_hex(kNewer) + "0"); },
       exactly(std::string(kBadSignature))},
      {"signature with a 0x prefix",
       [](const test::FeedKey& key) { return feed_document(base64(kNewer), "0x" + key.sign_hex(kNewer).substr(2)); },
       exactly(std::string(kBadSignature))},
      {"signature with one non-hexadecimal character",
       [](const test::FeedKey& key) {
         std::string signature = key.sign_hex(kNewer);
         // 'g' is the first letter past the hexadecimal digits; the length stays right, so only
         // this character is at fault.
         signature[77] = 'g';
         return feed_document(base64(kNewer), signature);
       },
       exactly(std::string(kBadSignature))},
      {"a third platform key",
       released(release_json("0.2.0", "{\"linux-x64\":" + build_json(1) + ",\"windows-x64\":" + build_json(1) +
                                          ",\"macos-arm64\":" + build_json(1) + "}")),
       matches(HasSubstr("unknown variant `macos-arm64`, expected `linux-x64` or `windows-x64`"), HasSubstr(" at line 1 column "))},
      {"a platform key in another letter case",
       released(release_json("0.2.0", "{\"Linux-x64\":" + build_json(1) + "}")),
       matches(HasSubstr("unknown variant `Linux-x64`"))},
      {"payload key missing", [](const test::FeedKey&) { return std::string(R"({"signature":"00"})"); },
       matches(StartsWith("json: missing field `payload`"), HasSubstr(" at line 1 column "))},
      {"signature key missing", [](const test::FeedKey&) { return "{\"payload\":\"" + base64(kNewer) + "\"}"; },
       matches(StartsWith("json: missing field `signature`"))},
      {"payload key given twice",
       [](const test::FeedKey& key) {
         // The second payload is the valid one. A reader that let the last key win would accept
         // this feed, unlike the platforms, where a repeated key is allowed.
         return "{\"payload\":\"\",\"payload\":\"" + base64(kNewer) + "\",\"signature\":\"" + key.sign_hex(kNewer) + "\"}";
       },
       matches(StartsWith("json: duplicate field `payload`"))},
      {"payload of the wrong type", [](const test::FeedKey&) { return std::string(R"({"payload":5,"signature":""})"); },
       matches(StartsWith("json: invalid type: integer `5`, expected a string"))},
      {"not JSON at all", [](const test::FeedKey&) { return std::string("<html>moved</html>"); },
       matches(StartsWith("json: "), HasSubstr(" at line 1 column "))},
      {"characters after the feed document",
       [](const test::FeedKey& key) { return signed_feed(kNewer, key) + " x"; },
       matches(StartsWith("json: trailing characters"))},
      {"version missing from the release", released(R"({"published_at":1,"platforms":{}})"),
       matches(StartsWith("missing field `version`"), HasSubstr(" at line 1 column "))},
      {"published_at missing from the release", released(R"({"version":"0.2.0","platforms":{}})"),
       matches(StartsWith("missing field `published_at`"))},
      {"platforms missing from the release", released(R"({"version":"0.2.0","published_at":1})"),
       matches(StartsWith("missing field `platforms`"))},
      {"size missing from a build",
       released(release_json("0.2.0", R"({"linux-x64":{"url":"u","sha256":")" + kDigest + "\"}}")),
       matches(StartsWith("missing field `size`"))},
      {"a bad digest", released(release_json("0.2.0", "{\"linux-x64\":" + build_json(1, "sha256:xyz") + "}")),
       matches(HasSubstr("xyz"), HasSubstr(" at line 1 column "))},
      {"a digest one digit short",
       released(release_json("0.2.0", "{\"linux-x64\":" + build_json(1, std::string(63, 'a')) + "}")),
       matches(HasSubstr(" at line 1 column "))},
      {"characters after the release", released(kNewer + "]"), matches(StartsWith("trailing characters"))},
      {"payload with unused bits set in its last symbol",
       [](const test::FeedKey& key) {
         // 0.2.0's release is not a multiple of three bytes long, so its last
         // symbol has unused bits.
         std::string release = kNewer;
         // One blank after the release is allowed and leaves a remainder of one byte, so the
         // base64 text ends in two pads.
         if (release.size() % 3 == 0) release += " ";
         // The signature covers the decoded bytes, and a lenient decoder would return exactly
         // those. Only the way they are written can cause the refusal.
         return feed_document(with_unused_bits_set(base64(release)), key.sign_hex(release));
       },
       base64_fault()},
      {"payload without its padding",
       [](const test::FeedKey& key) {
         std::string release = kNewer;
         if (release.size() % 3 == 0) release += " ";
         std::string text = base64(release);
         // Cut at the first '=', so every data symbol is still there and the signature would fit
         // the decoded bytes.
         return feed_document(text.substr(0, text.find('=')), key.sign_hex(release));
       },
       base64_fault()},
      {"payload with padding that the data does not need",
       [](const test::FeedKey& key) {
         std::string release = kNewer;
         while (release.size() % 3 != 0) release += " ";
         // The loop fills the release up to a multiple of three bytes, whose base64 needs no
         // padding, so all four '=' signs are surplus.
         return feed_document(base64(release) + "====", key.sign_hex(release));
       },
       base64_fault()},
      {"payload with a blank inside",
       [](const test::FeedKey& key) {
         std::string text = base64(kNewer);
         // 32 is the character code of the blank, and the first eight symbols put it at offset 8.
         return feed_document(text.substr(0, 8) + " " + text.substr(8), key.sign_hex(kNewer));
       },
       matches(StartsWith("invalid base64 symbol 32, offset 8"))},
      {"payload with a line break inside",
       [](const test::FeedKey& key) {
         std::string text = base64(kNewer);
         // The doubled backslash writes a JSON escape, so the document itself stays valid and the
         // payload holds a real line feed, code 10, once it is read. The offset counts in that
         // unescaped text.
         return feed_document(text.substr(0, 76) + "\\n" + text.substr(76), key.sign_hex(kNewer));
       },
       matches(StartsWith("invalid base64 symbol 10, offset 76"))},
      {"payload in the URL-safe alphabet",
       [](const test::FeedKey& key) { return feed_document("-_-_", key.sign_hex(kNewer)); },
       matches(StartsWith("invalid base64 symbol 45, offset 0"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = check(row.feed(key_));
    // Fatal, because the error is read on the next line; the first accepted feed ends the whole
    // table.
    ASSERT_FALSE(result.has_value()) << "accepted";
    row.expect(result.error());
  }
}

// The rows show the order of the steps: first the feed document, then the key, then the payload's
// base64. Where two things are wrong at once, the earlier step's text must appear.
TEST_F(FeedCheckTest, FeedKeyIsCheckedAfterTheFeedIsRead) {
  const std::string good = signed_feed(kNewer, key_);
  // Cut by two characters it leaves 62 zeros, so that a two-digit first byte makes up the full 64
  // digits again.
  const std::string zeros(64, '0');
  struct Row {
    const char* name;
    std::string key;
    std::string body;
    std::function<void(const std::string&)> expect;
  } rows[] = {
      {"63 digits", key_.public_hex().substr(1), good, exactly(std::string(kBadFeedKey))},
      {"65 digits", key_.public_hex() + "0", good, exactly(std::string(kBadFeedKey))},
      {"a non-hexadecimal digit", "z" + key_.public_hex().substr(1), good, exactly(std::string(kBadFeedKey))},
      // The body fails before the key is ever looked at.
      {"a bad key and a bad body", "nonsense", "{", matches(StartsWith("json: EOF while parsing"))},
      // y = 2 has no x on the curve: the key cannot even be read.
      {"not a point on the curve", "02" + zeros.substr(2), good, matches(HasSubstr("not a point on the curve"))},
      // ... and the key is read before the payload's base64.
      {"not a point, and bad base64", "02" + zeros.substr(2), test::feed_document("@@@@", key_.sign_hex(kNewer)),
       matches(HasSubstr("not a point on the curve"))},
      // The identity point is on the curve but of small order: the strict
      // verifier refuses every signature under it.
      {"a key of small order", "01" + zeros.substr(2), good, exactly(std::string(kSignatureInvalid))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row passes a non-empty key, since check() would replace an empty one by the fixture's
    // good key.
    auto result = check(row.body, row.key);
    ASSERT_FALSE(result.has_value()) << "accepted";
    row.expect(result.error());
  }

  // The digits of the key may be upper-case, just as those of a signature may.
  std::string upper = key_.public_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto accepted = check(good, upper);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_TRUE(accepted->has_value());
}

TEST_F(FeedCheckTest, BodyOfTenMebibytesPassesAndOneByteMoreFails) {
  std::string body = signed_feed(kNewer, key_);
  // Fills the body to exactly the limit, 10 * 1024 * 1024 = 10485760 bytes. The blanks lie outside
  // the payload, so the signature still fits.
  body.resize(kFeedBodyLimit, ' ');  // blanks after the document are allowed
  auto at_limit = check(body);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_TRUE(at_limit->has_value());

  // 10485761 bytes now. check() took its own copy of the body before, so the text here is still
  // the one at the limit.
  body.push_back(' ');
  auto over = check(body);
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error(), EndsWith("the response body is larger than request limit: 10485760"));
}

TEST_F(FeedCheckTest, TransportFailuresAreRefused) {
  // The answer carries a valid, signed feed, so only the status can be why it is refused.
  server_.answer("/missing", test::TlsAnswer{404, {}, signed_feed(kNewer, key_)});
  auto missing = check_launcher_update(feed_at("/missing", key_.public_hex()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "http status: 404");

  server_.answer("/broken", test::TlsAnswer{503, {}, ""});
  auto broken = check_launcher_update(feed_at("/broken", key_.public_hex()));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "http status: 503");

  // A redirect is followed to the feed.
  server_.serve("/real", signed_feed(kNewer, key_));
  // The target is a path without a host, which the client has to resolve against the address it
  // asked.
  server_.answer("/moved", test::TlsAnswer{302, {{"Location", "/real"}}, ""});
  auto moved = check_launcher_update(feed_at("/moved", key_.public_hex()));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_TRUE(moved->has_value());

  // The test's certificate is trusted only when named: the system store does not hold it.
  server_.serve("/feed", signed_feed(kNewer, key_));
  FeedSource untrusted = feed_at("/feed", key_.public_hex());
  untrusted.http.ca_file.clear();
  auto refused = check_launcher_update(untrusted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("certificate"));

  // Nothing listens on this port.
  FeedSource closed{"https://127.0.0.1:1/feed", key_.public_hex(), {server_.ca_file()}};
  auto unreachable = check_launcher_update(closed);
  ASSERT_FALSE(unreachable.has_value());
  // The text comes from the failed connection and is left open; it only has to be there.
  EXPECT_FALSE(unreachable.error().empty());
}

TEST_F(FeedCheckTest, RequestGoesThroughTheProxyOfTheEnvironment) {
  test::ProxyEnvironment env;
  // A proxy that refuses the tunnel: the check fails and the feed is never asked.
  test::HttpFixture proxy([](const test::FixtureRequest&, test::FixtureConnection& connection) {
    // This answers the request to open a tunnel, before any TLS with the feed's server could
    // begin.
    connection.respond(403, "no tunnel");
    connection.close();
  });
  server_.serve("/feed", signed_feed(kNewer, key_));
  ::setenv("HTTPS_PROXY", proxy.base_url().c_str(), 1);
  auto result = check_launcher_update(feed_at("/feed", key_.public_hex()));
  ASSERT_FALSE(result.has_value());
  // The proxy's refusal is no status of the feed.
  EXPECT_NE(result.error(), "http status: 403");
  ASSERT_FALSE(proxy.requests().empty());
  // CONNECT shows that the client asked for a tunnel and did not hand the feed's request to the
  // proxy to read.
  EXPECT_EQ(proxy.requests().front().method, "CONNECT");
  EXPECT_EQ(server_.requests_for("/feed"), 0u);

  // A proxy that tunnels: the feed's own statuses, never the proxy's
  // "200 Connection established".
  test::ConnectProxy tunnel;
  // The 404 again carries a good feed, now behind a proxy that has itself answered with success.
  server_.answer("/missing", test::TlsAnswer{404, {}, signed_feed(kNewer, key_)});
  ::setenv("HTTPS_PROXY", tunnel.url().c_str(), 1);
  auto found = check_launcher_update(feed_at("/feed", key_.public_hex()));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(found->has_value());
  auto missing = check_launcher_update(feed_at("/missing", key_.public_hex()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "http status: 404");
  // Two checks need two tunnels at least; further connections are not counted as a failure.
  EXPECT_GE(tunnel.tunnels(), 2);
  // Counts over the whole test: the check through the refusing proxy added nothing, and the
  // tunnelled one asked once.
  EXPECT_EQ(server_.requests_for("/feed"), 1u);
}

TEST(FeedTimeout, OneTimeOutCoversTheWholeBody) {
  // Headers at once, then a body that never ends: only a time-out over the
  // whole request ends the check.
  test::HttpFixture server([](const test::FixtureRequest&, test::FixtureConnection& connection) {
    // 100 bytes are promised and 11 sent, after which the connection stays open. The client has
    // had headers and some data, so a limit on connecting or on the first byte alone would not end
    // the wait.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"payload\":");
    connection.stall();
  });
  // The server speaks plain HTTP, so the CA file stays empty. The second option is the time-out,
  // short enough for a test.
  FeedSource feed{server.base_url() + std::string(kFeedPath), std::string(64, '0'),
                  UpdateHttpOptions{{}, std::chrono::milliseconds(1500)}};
  auto result = check_launcher_update(feed);
  ASSERT_FALSE(result.has_value());
  // Leaves out the first letter, so the match does not depend on whether the message writes it as
  // a capital.
  EXPECT_THAT(result.error(), HasSubstr("imed out"));
}

TEST(VersionNewer, ComparesTheLeadingNumbers) {
  // The rows fit this reading: leading 'v's are dropped, the text is split at '.', '-' and '+',
  // and numbers are taken until a part is none. The lists are compared from the left, a longer one
  // winning over its own beginning. So "0.1.0-2" gives 0,1,0,2 and is newer than 0.1.0,
  // "0.1.0-beta" gives 0,1,0 and is equal, and "1.2a" gives just 1, which is older than 1.1.
  struct Row {
    const char* candidate;
    const char* current;
    bool newer;
  } rows[] = {
      {"0.2.0", "0.1.0", true},       {"v1.0.0", "0.1.0", true},   {"0.1.0", "0.1.0", false},
      {"0.1", "0.1.0", false},        {"0.1.0.1", "0.1.0", true},  {"0.1.0-beta", "0.1.0", false},
      {"0.1.0-2", "0.1.0", true},     {"0.1.0+5", "0.1.0", true},  {"1.0.0-rc.1", "0.1.0", true},
      {"V1.0", "0.1.0", false},       {"0.10.0", "0.9.0", true},   {"vv2", "1.9", true},
      {"0.1.0", "0.2.0", false},      {"00.01.01", "0.1.0", true}, {"0.1.", "0.1.0", false},
      {"18446744073709551615", "0.1.0", true},
      // One past the largest 64-bit number is no number: the list is empty.
      {"18446744073709551616", "0.1.0", false},
      {"", "0.1.0", false},           {"0.1.0", "", true},         {"", "", false},
      {"1..2", "1.0", false},         {"1.2a", "1.1", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(version_newer(row.candidate, row.current), row.newer) << row.candidate << " vs " << row.current;
}

TEST(StrictBase64, DecodesOnlyTheCanonicalForm) {
  // "QQ==" is 'A' with its four unused bits at zero; "QR==" would decode to the same byte but has
  // one of them set. The other refused rows have missing, surplus or misplaced padding, or a
  // character outside the alphabet.
  struct Row {
    const char* text;
    const char* bytes;  // nullptr: refused
  } rows[] = {
      {"", ""},          {"QQ==", "A"},   {"QUI=", "AB"},  {"QUJD", "ABC"}, {"QR==", nullptr},
      {"QUJ=", nullptr}, {"QQ", nullptr}, {"QQ=", nullptr}, {"QQ===", nullptr}, {"Q===", nullptr},
      {"QQ==QUJD", nullptr}, {"QUJD====", nullptr}, {"Q", nullptr}, {"QU JD", nullptr}, {"QUJD\n", nullptr},
  };
  for (const auto& row : rows) {
    auto decoded = decode_base64_strict(row.text);
    // A null pointer and not an empty string marks a refusal, because the empty text is valid and
    // decodes to no bytes.
    if (row.bytes == nullptr) {
      ASSERT_FALSE(decoded.has_value()) << row.text;
      EXPECT_THAT(decoded.error(), StartsWith("invalid base64")) << row.text;
    } else {
      ASSERT_TRUE(decoded.has_value()) << row.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, row.bytes);
    }
  }
}

}  // namespace
}  // namespace kel::launcher
