/*
 * Pins which relative paths an install accepts and which error each refused one gives. Tables pair
 * an input with its expected outcome, and the loops compare the kind and the path of the error
 * with the row. A path can break several rules at once, so some rows also fix which rule is
 * reported first. The manifest check and the join are tested for what they add to the plain check.
 * The collision check takes a whole list, because a clash of case needs two paths.
 */
#include "kel/install/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kel::install;
using K = PathErrorKind;

namespace {

struct PathCase {
  std::string path;
  std::optional<K> refused;  // none: the path passes
};

// std::string(n, c) can repeat a single byte only, and a UTF-8 letter may take several. A count of
// zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Rows that break two rules fix the order of the checks: "a:b/con" has a bad character and a
// reserved name and must give BadChar, and "con." must give TrailingDotOrSpace, not Reserved. A
// device name is compared without regard to case, up to the first dot and without white space at
// its end, so "nul.tar.gz" and "con .txt" are refused. White space in front counts as part of the
// name, so " con" passes.
std::vector<PathCase> path_cases() {
  return {
      {"", K::Empty},
      {std::string(160, 'a'), std::nullopt},
      {std::string(161, 'a'), K::TooLong},
      {repeat("\xc3\xa9", 80), std::nullopt},  // 80 two-byte letters: 160 bytes
      {repeat("\xc3\xa9", 81), K::TooLong},
      {std::string(199, 'a') + ":", K::TooLong},  // length is checked before characters
      {"a:b/con", K::BadChar},
      {"dir\\file", K::BadChar},
      {"tab\there", K::BadChar},
      {"del\x7f", K::BadChar},
      {"q\"uote", K::BadChar},
      {"star*", K::BadChar},
      {"lt<", K::BadChar},
      {"gt>", K::BadChar},
      {"what?", K::BadChar},
      {"pipe|", K::BadChar},
      {"bad\xff utf8", K::BadChar},
      {"/abs", K::BadSegment},
      {"trail/", K::BadSegment},
      {"a//b", K::BadSegment},
      {"a/./b", K::BadSegment},
      {"a/../b", K::BadSegment},
      {"..", K::BadSegment},
      {"dot.", K::TrailingDotOrSpace},
      {"space ", K::TrailingDotOrSpace},
      {"con.", K::TrailingDotOrSpace},
      {"Con.txt", K::Reserved},
      {"dir/AUX", K::Reserved},
      {"lpt9.log", K::Reserved},
      {"nul.tar.gz", K::Reserved},
      {"con .txt", K::Reserved},
      {"con\xc2\xa0.txt", K::Reserved},  // no-break space is White_Space too
      {"COM1", K::Reserved},
      {"com0", std::nullopt},
      {"lpt10", std::nullopt},
      {"console", std::nullopt},
      {"conx.txt", std::nullopt},
      {" con", std::nullopt},
      {".hidden", std::nullopt},
      {" .txt", std::nullopt},
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", std::nullopt},
      {"bin/game.exe", std::nullopt},
  };
}

TEST(CheckRelativePath, RefusesExactlyTheUnsafePaths) {
  for (const auto& c : path_cases()) {
    auto r = check_relative_path(c.path);
    if (!c.refused) {
      // The message is built only when the expectation fails, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(r.has_value()) << c.path << " -> " << debug_path_error(r.error());
      continue;
    }
    // ASSERT and not EXPECT, since the lines below call error(), which needs a refused result. A
    // path that passes wrongly ends the test here, and the rows after it are not tried.
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind, *c.refused) << c.path << " -> " << debug_path_error(r.error());
    EXPECT_EQ(r.error().path, c.path);  // the whole path, not the segment
  }
}

TEST(CheckRelativePath, DisplayTexts) {
  struct Text {
    PathError error;
    std::string text;
  };
  // Built by hand, so that kinds which the table above does not yield, CaseCollision and
  // EngineFolder, have their text checked too. The third field is filled for CaseCollision alone,
  // whose text names two paths.
  const Text cases[] = {
      {{K::Empty, "", {}}, ": empty path"},
      {{K::TooLong, "x", {}}, "x: longer than 160 bytes"},
      {{K::BadSegment, "a//b", {}}, "a//b: must be relative, '/'-separated, with no empty, '.' or '..' segments"},
      {{K::BadChar, "a:b", {}}, "a:b: contains a character Windows cannot store"},
      {{K::TrailingDotOrSpace, "a.", {}}, "a.: segment ends in a dot or space"},
      {{K::Reserved, "a/b/con", {}}, "a/b/con: uses a reserved Windows device name"},
      {{K::CaseCollision, "A.txt", "a.txt"}, "A.txt and a.txt differ only by case"},
      {{K::EngineFolder, ".kel/state.json", {}}, ".kel/state.json: lies in the launcher's own folder .kel"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_path_error(c.error), c.text);
  EXPECT_EQ(debug_path_error({K::CaseCollision, "A", "a"}), "CaseCollision(\"A\", \"a\")");
  // An error from a real check must also print the whole path, though only its last segment is at
  // fault.
  auto r = check_relative_path("a/b/con");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_path_error(r.error()), "a/b/con: uses a reserved Windows device name");
}

TEST(CheckManifestPath, RefusesTheEngineFolderInAnyCase) {
  // The last literal is in two pieces because a hex escape takes in every hex digit that follows:
  // in one piece, the e of "el" would become part of \xaa.
  for (const char* p : {".kel", ".kel/state.json", ".KEL/journal.json", ".Kel/staging/1/obj/x",
                        ".\xe2\x84\xaa" "el/state.json"}) {  // U+212A KELVIN SIGN folds to k
    auto r = check_manifest_path(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind, K::EngineFolder) << p;
  }
  // Only a first segment equal to .kel is the engine's: further down, as in "data/.kel/x", or as
  // the start of a longer name, as in ".kelp", it passes.
  for (const char* p : {"data/.kel/x", ".kelp", "kel/x", ".ke"}) EXPECT_TRUE(check_manifest_path(p).has_value()) << p;
  // The rules of the plain check hold for manifest paths as well, with the same kinds.
  EXPECT_EQ(check_manifest_path("a//b").error().kind, K::BadSegment);
}

TEST(JoinRelative, AppendsSegmentsOrRefuses) {
  auto joined = join_relative("/games/demo", "bin/game.exe");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, std::filesystem::path("/games/demo") / "bin" / "game.exe");
  // Joined as it stands, "../escape" would name a place beside the demo folder, so the answer must
  // be an error and not a path.
  auto refused = join_relative("/games/demo", "../escape");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, K::BadSegment);
}

TEST(CaseCollisions, FindsPathsThatDifferOnlyByCase) {
  struct Case {
    std::vector<std::string_view> paths;
    // The earlier path of the list comes first, and both keep the spelling they were given, not a
    // lower-cased one.
    std::optional<std::pair<std::string, std::string>> collision;
  };
  const Case cases[] = {
      {{"Data/Level.pak", "bin/x", "data/level.PAK"}, std::make_pair("Data/Level.pak", "data/level.PAK")},
      {{"same.txt", "same.txt"}, std::nullopt},  // listed twice, byte for byte: not this check's business
      {{"\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"}, std::make_pair("\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt")},
      // Final sigma: "ΟΔΟΣ" lower-cases to "οδος" with a final ς, the same as the written "οδος".
      {{"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},
       std::make_pair("\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82")},
      // ...but not the same as a non-final σ at the end.
      {{"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83"}, std::nullopt},
      {{"a", "b", "c"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_case_collisions(c.paths);
    if (!c.collision) {
      EXPECT_TRUE(r.has_value()) << debug_path_error(r.error());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::CaseCollision);
    EXPECT_EQ(r.error().path, c.collision->first);
    EXPECT_EQ(r.error().other, c.collision->second);
  }
  // The clashing entries agree in digest, size and exec flag and have another entry between them:
  // equal content does not excuse a clash, and the two need not be neighbours.
  const std::vector<kel::FileEntry> files = {{"Bin/Game", {}, 1, true}, {"readme", {}, 2, false}, {"bin/game", {}, 1, true}};
  auto r = check_case_collisions(std::span<const kel::FileEntry>(files));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_path_error(r.error()), "Bin/Game and bin/game differ only by case");
}

}  // namespace
