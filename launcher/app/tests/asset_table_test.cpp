/*
 * Checks the embedded page and its assets the way the window receives them: a path goes through
 * serve_asset into the table, and the tests look at the status, type, headers and unpacked body
 * that come back. The script and style paths are read out of the served page, so the checks follow
 * whatever names the embedded build uses. A hand-made table with a broken stream covers the
 * failure path, and the last test builds the window's description from the embedded table.
 */
#include "shell/asset_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <regex>

#include "shell/app_context.hpp"

using namespace kel::launcher;

namespace {

std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// The policy's source form of a script: SHA-256 over its exact bytes, then base64, in single
// quotes. The 32-byte digest encodes to 44 characters and a closing NUL, which fit the 64-byte
// buffer.
std::string csp_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

const AssetTable& table() { return AssetTable::embedded(); }

// The one script and style sheet that the page names.
std::string linked(const std::string& html, const char* pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(html, m, std::regex(pattern))) << html;
  // A failed search leaves no groups, so the result is an empty string and the caller's own checks
  // fail next.
  return m.size() > 1 ? m[1].str() : std::string();
}

TEST(EmbeddedAssets, ThePageAndEverythingItNamesAreServedWithTheirTypes) {
  auto page = serve_asset(table(), "/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.body.find("<title>Vorn Game Launcher</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<div id=\"app\"></div>"), std::string::npos);
  // Finds a script tag without attributes, or one with attributes that is followed by anything but
  // another tag. A script element that only names its source and closes at once does not match.
  EXPECT_EQ(std::regex_search(page.body, std::regex("<script>|<script [^>]*>[^<]")), false)
      << "the page holds no inline script";

  for (std::string_view empty : {"", "/"}) {
    auto same = serve_asset(table(), empty);
    EXPECT_EQ(same.body, page.body);
    EXPECT_EQ(same.content_type, "text/html");
  }

  const std::string script = linked(page.body, R"(<script type="module" crossorigin src="(/assets/[^"]+\.js)\")");
  const std::string style = linked(page.body, R"(<link rel="stylesheet" crossorigin href="(/assets/[^"]+\.css)\")");
  struct Case {
    std::string key;
    const char* type;
  };
  for (const Case& c : {Case{script, "text/javascript"}, Case{style, "text/css"}, Case{"/logo.svg", "image/svg+xml"}}) {
    auto r = serve_asset(table(), c.key);
    EXPECT_EQ(r.status, 200) << c.key;
    EXPECT_EQ(r.content_type, c.type) << c.key;
    EXPECT_FALSE(r.body.empty()) << c.key;
    EXPECT_TRUE(r.headers.empty()) << c.key << ": only pages carry the policy";
    const kel::web::EmbeddedFile* file = table().find(c.key);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(r.body.size(), file->plain_size);
    EXPECT_LT(file->stored.size(), file->plain_size) << c.key << " is stored compressed";
  }
}

TEST(EmbeddedAssets, ThePolicyCarriesTheHashOfTheServedScript) {
  auto page = serve_asset(table(), "/index.html");
  const std::string script_key = linked(page.body, R"(src="(/assets/[^"]+\.js)\")");
  const std::string script = serve_asset(table(), script_key).body;
  const std::string policy = header(page, "Content-Security-Policy");
  EXPECT_EQ(policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'none'; "
            "script-src 'self' " +
                csp_hash(script) + "; base-uri 'none'; form-action 'none'; object-src 'none'");
  ASSERT_EQ(table().script_hashes().size(), 1u);
  // The opening quote and "sha256-" take 8 characters, the base64 text 44 and the closing quote 1:
  // 53.
  EXPECT_EQ(table().script_hashes()[0].size(), 53u);
}

// For these paths the lookup is exact: letter case and the leading slash count, and a folder or a
// dot segment is not resolved to a file.
TEST(EmbeddedAssets, UnknownPathsAndDamagedStreamsAreNotServed) {
  for (std::string_view path : {"/missing.js", "/INDEX.HTML", "index.html", "/assets/", "/../index.html"}) {
    auto r = serve_asset(table(), path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.headers.empty());
  }
  static constexpr std::uint8_t kGarbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  // The key is found here, so the failure comes from unpacking and gives 500 with a message,
  // unlike the 404 of an unknown path.
  static const kel::web::EmbeddedFile kFiles[] = {{"/index.html", kGarbage, 100}};
  AssetTable damaged(kFiles, {});
  auto r = serve_asset(damaged, "/index.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "the embedded file /index.html is damaged");
}

TEST(AppContext, DescribesTheMainWindow) {
  auto context = build_app_context(table());
  ASSERT_TRUE(context.has_value());
  const WindowSpec& w = context->window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Vorn Game Launcher");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1180, 760, 900, 600));
  EXPECT_EQ(w.origin + w.page, "kel://app/index.html");
  static constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Must stop the test for a short icon, because std::equal below reads eight bytes from it
  // without checking its end.
  ASSERT_GE(w.icon_png.size(), sizeof kPngSignature);
  EXPECT_TRUE(std::equal(std::begin(kPngSignature), std::end(kPngSignature), w.icon_png.begin()));
  EXPECT_EQ(w.icon_size, 32);
  EXPECT_FALSE(build_app_context(AssetTable({}, {})).has_value());
}

}  // namespace
