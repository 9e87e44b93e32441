/*
 * Fixes the JSON text of the install state and the journal, what their readers accept, and how the
 * files reach the disk. A write goes through .kel/state.tmp before it takes the place of
 * state.json, so several tests put something in the way at that name and look at what is left.
 * Loading has three outcomes: a state, none, or an error when something is there but may not be
 * read. The file tests share a fixture that gives each its own temporary folder as the game's
 * root.
 */
#include "kel/install/state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kel/testing/unprivileged.hpp"

namespace fs = std::filesystem;

namespace kel::install {
namespace {

const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The result is dereferenced without a check, so the text must be a well-formed digest of 64 hex
// digits, as kA and kB are.
Sha256 digest(const std::string& hex) { return *parse_sha256(hex); }

// Chosen to touch the special cases of the format: an argument outside ASCII, a path with quotes
// that need escaping, a size of 0, and one file with the exec flag and one without.
InstallState sample_state() {
  return InstallState{"blaster", 42, "1.2.0", Platform::linux_x64, "bin/game", {"--fast", "caf\xc3\xa9"},
                      {{"bin/game", digest(kA), 10, true}, {"data/\"q\".pak", digest(kB), 0, false}}};
}

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel-state-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a literal.
    // The folder it makes is open to its owner alone, which matters to the test on permissions
    // below.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // A file that cannot be opened gives an empty string, not a failure, so callers compare with
  // text that is not empty.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Makes the parent folders first and replaces what the file held. The stream is a temporary, so
  // the file is flushed and closed when the statement ends.
  static void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(StateFiles, WritesTheExactPrettyForm) {
  // The root is still empty here, so the write has to make the .kel folder itself.
  ASSERT_TRUE(write_state_file(state_path(root_), sample_state()).has_value());
  // Compared byte for byte: two spaces per level, UTF-8 left as it is, quotes escaped, no line
  // break at the end. The second file has no "exec" key, because false is left out.
  const std::string expected =
      "{\n"
      "  \"game\": \"blaster\",\n"
      "  \"release_id\": 42,\n"
      "  \"version\": \"1.2.0\",\n"
      "  \"platform\": \"linux-x64\",\n"
      "  \"exe\": \"bin/game\",\n"
      "  \"args\": [\n"
      "    \"--fast\",\n"
      "    \"caf\xc3\xa9\"\n"
      "  ],\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"path\": \"bin/game\",\n"
      "      \"sha256\": \"" + kA + "\",\n"
      "      \"size\": 10,\n"
      "      \"exec\": true\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"data/\\\"q\\\".pak\",\n"
      "      \"sha256\": \"" + kB + "\",\n"
      "      \"size\": 0\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(slurp(state_path(root_)), expected);
  EXPECT_FALSE(fs::exists(root_ / ".kel" / "state.tmp"));
  auto loaded = load_install_state(root_).value();
  ASSERT_TRUE(loaded.has_value());
  // Reading back what was written also shows that a missing "exec" comes back as false.
  EXPECT_EQ(*loaded, sample_state());
}

TEST_F(StateFiles, JournalRoundTripKeepsEveryMoveKey) {
  // Two moves of one digest stand for an object that two files share; only the second is marked as
  // the last use.
  Journal journal{sample_state(), {{digest(kA), "bin/game", true, false}, {digest(kA), "bin/copy", false, true}},
                  {"old/file.txt"}};
  ASSERT_TRUE(write_journal_file(journal_path(root_), journal).has_value());
  std::string text = slurp(journal_path(root_));
  // Unlike a file in the state, a move writes "exec" even when it is false.
  EXPECT_NE(text.find("      \"exec\": false,\n      \"last\": true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"state\": {\n    \"game\": \"blaster\""), std::string::npos) << text;
  auto read = read_journal(text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, journal);
  Journal empty{sample_state(), {}, {}};
  EXPECT_NE(journal_json(empty).find("\"moves\": [],\n  \"deletes\": []\n}"), std::string::npos);
}

TEST(StateReading, LenientWhereAllowedAndNormalisedOnWrite) {
  struct Case {
    const char* name;
    std::string text;
    std::string must_contain_after_write;
  };
  // Left open after a comma: each case adds its remaining keys and the closing brace.
  const std::string head = R"({"game":"g","release_id":1,"version":"v","platform":"linux-x64","exe":"e",)";
  // Each case is read and written again, and the fragment shows the normal form. "exec": false
  // disappears, so "size" is directly followed by the brace; a digest in upper case with "sha256:"
  // in front comes out bare and in lower case; missing args become an empty list.
  const Case cases[] = {
      {"no args", head + R"("files":[]})", "\"args\": [],"},
      {"exec false", head + R"("files":[{"path":"e","sha256":")" + kA + R"(","size":1,"exec":false}]})",
       "\"size\": 1\n    }"},
      {"no exec", head + R"("files":[{"path":"e","sha256":")" + kA + R"(","size":1}]})", "\"size\": 1\n    }"},
      {"upper case digest with prefix",
       head + R"("files":[{"path":"e","sha256":"sha256:)" + std::string(64, 'A') + R"(","size":1}]})",
       "\"sha256\": \"" + kA + "\""},
      {"unknown key", head + R"("files":[],"extra":{"x":[1,2]}})", "\"files\": []\n}"},
      {"keys in another order", R"({"files":[],"exe":"e","platform":"windows-x64","version":"v","release_id":1,"game":"g"})",
       "\"platform\": \"windows-x64\""},
      {"white space around", "  \n" + head + R"("files":[]}  )" + "\n", "\"game\": \"g\""},
  };
  for (const auto& c : cases) {
    auto state = read_install_state(c.text);
    ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().display();
    std::string written = install_state_json(*state);
    EXPECT_NE(written.find(c.must_contain_after_write), std::string::npos) << c.name << "\n" << written;
    EXPECT_EQ(written.find("extra"), std::string::npos) << c.name;
  }
}

TEST(StateReading, RefusesWhatIsNotExactlyOneState) {
  const std::string head = R"({"game":"g","release_id":1,"version":"v","platform":"linux-x64","exe":"e",)";
  const std::string file = R"({"path":"e","sha256":")" + kA + R"(","size":1})";
  // Each text departs from a valid state in one point. 9223372036854775808 is 2^63, one more than
  // a signed 64-bit number holds. "missing files" cuts the comma off the head and closes the
  // brace, so that the JSON itself is valid. Args may be absent, as the test above shows, but not
  // null.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"second value", head + R"("files":[]} {})"},
      {"text after", head + R"("files":[]}x)"},
      {"duplicate key", head + R"("files":[],"game":"h"})"},
      {"null value", head + R"("files":null})"},
      {"null args", head + R"("args":null,"files":[]})"},
      {"missing files", head.substr(0, head.size() - 1) + "}"},
      {"wrong type", R"({"game":1,"release_id":1,"version":"v","platform":"linux-x64","exe":"e","files":[]})"},
      {"release id too big", R"({"game":"g","release_id":9223372036854775808,"version":"v","platform":"linux-x64","exe":"e","files":[]})"},
      {"negative size", head + R"("files":[{"path":"e","sha256":")" + kA + R"(","size":-1}]})"},
      {"fractional size", head + R"("files":[{"path":"e","sha256":")" + kA + R"(","size":1.5}]})"},
      {"bad digest", head + R"("files":[{"path":"e","sha256":"abc","size":1}]})"},
      {"other platform text", R"({"game":"g","release_id":1,"version":"v","platform":"mac","exe":"e","files":[]})"},
      {"null exec", head + R"("files":[{"path":"e","sha256":")" + kA + R"(","size":1,"exec":null}]})"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(read_install_state(text).has_value()) << name;
  // The state inside and the other keys of the move are valid, so the refusal can only come from
  // the absent key.
  EXPECT_FALSE(read_journal(R"({"state":)" + head + R"("files":[]},"moves":[{"sha256":")" + kA +
                            R"(","to":"e","exec":false}],"deletes":[]})")
                   .has_value());  // a move without "last"
}

TEST_F(StateFiles, LoadGivesNoneForAnythingButAState) {
  EXPECT_FALSE(load_install_state(root_).value().has_value());  // no file
  fs::create_directories(state_path(root_));            // a folder in its place
  EXPECT_FALSE(load_install_state(root_).value().has_value());
  // Removes the empty folder, since the next step needs a file at this very name.
  fs::remove(state_path(root_));
  spit(state_path(root_), "{");
  EXPECT_FALSE(load_install_state(root_).value().has_value());
  // Another game or platform is returned as it is; callers decide.
  InstallState other = sample_state();
  other.game = "other";
  other.platform = Platform::windows_x64;
  ASSERT_TRUE(write_state_file(state_path(root_), other).has_value());
  // A leftover temporary file beside a good state must not affect what is loaded.
  spit(root_ / ".kel" / "state.tmp", "garbage");
  auto loaded = load_install_state(root_).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, other);
}

TEST_F(StateFiles, AStateThatCannotBeReadIsAnErrorAndAGoneFolderNone) {
  EXPECT_EQ(load_install_state(root_ / "gone").value(), std::nullopt);
  EXPECT_EQ(load_install_state(root_ / "gone" / "deeper").value(), std::nullopt);
  spit(root_ / "a-file", "x");
  // Here the root itself is a file, so nothing can lie below it; that counts as no state, not as
  // an error.
  EXPECT_EQ(load_install_state(root_ / "a-file").value(), std::nullopt);

  // Readable by its owner alone, in a folder anyone may list.
  ASSERT_TRUE(write_state_file(state_path(root_), sample_state()).has_value());
  // Lets other users pass through the root, which mkdtemp closed to them. Otherwise the first load
  // would already stop at the folder and never reach the state file.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(state_path(root_), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root_ / "closed");
  fs::permissions(root_ / "closed", fs::perms::owner_all);
  // Permission bits do not hold back root, so the loads run as an ordinary user; a test run as
  // root would otherwise read everything. "a state" or "none" in the result would mean that a
  // refusal was taken for an answer.
  const std::string seen = test_support::as_unprivileged_user([&] {
    std::string out;
    for (const fs::path& folder : {root_, root_ / "closed"}) {
      auto loaded = load_install_state(folder);
      out += loaded ? (*loaded ? "a state" : "none") : fmt_record_error(folder, loaded.error());
      out += ";";
    }
    return out;
  });
  // Each names what could not be read: the state file, or the folder itself.
  EXPECT_EQ(seen, fmt::format("read {}: Permission denied (os error 13);open {}: Permission denied (os error 13);",
                              state_path(root_).string(), (root_ / "closed").string()));
}

TEST_F(StateFiles, AFailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(write_state_file(state_path(root_), sample_state()).has_value());
  std::string before = slurp(state_path(root_));
  // A folder that holds the temporary name cannot be replaced by a file.
  spit(root_ / ".kel" / "state.tmp" / "inside", "x");
  InstallState changed = sample_state();
  changed.version = "2.0.0";
  // The write fails at the temporary name, before state.json is touched.
  EXPECT_FALSE(write_state_file(state_path(root_), changed).has_value());
  EXPECT_EQ(slurp(state_path(root_)), before);
  fs::remove_all(root_ / ".kel" / "state.tmp");
  // With the obstacle gone the same write succeeds, so the failed one left nothing behind that
  // blocks the next.
  ASSERT_TRUE(write_state_file(state_path(root_), changed).has_value());
  EXPECT_EQ(load_install_state(root_).value()->version, "2.0.0");
}

TEST_F(StateFiles, WritesNeverFollowLinksOutOfTheFolder) {
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  spit(outside / "victim", "keep me");
  fs::path game = root_ / "game";
  // Made by hand, because the link has to be in place before the first write.
  fs::create_directories(game / ".kel");
  // A temporary name that is a link: replaced, the file it names untouched.
  fs::create_symlink(outside / "victim", game / ".kel" / "state.tmp");
  ASSERT_TRUE(write_state_file(state_path(game), sample_state()).has_value());
  EXPECT_EQ(slurp(outside / "victim"), "keep me");
  // True whether the name is gone or a plain file; what counts is that the link did not stay.
  EXPECT_FALSE(fs::is_symlink(game / ".kel" / "state.tmp"));
  // A ".kel" that is a link: refused.
  fs::path game2 = root_ / "game2";
  fs::create_directories(game2);
  fs::create_directory_symlink(outside, game2 / ".kel");
  EXPECT_FALSE(write_state_file(state_path(game2), sample_state()).has_value());
  // The refusal must come before anything is created: neither the state nor its temporary file may
  // appear where the link leads.
  EXPECT_FALSE(fs::exists(outside / "state.json"));
  EXPECT_FALSE(fs::exists(outside / "state.tmp"));
}

// The names are put together from the root alone, so "/g" need not exist.
TEST(StatePaths, NamesInsideTheKelFolder) {
  EXPECT_EQ(journal_path("/g"), fs::path("/g/.kel/journal.json"));
  EXPECT_EQ(staging_path("/g"), fs::path("/g/.kel/staging"));
  EXPECT_EQ(state_path("/g"), fs::path("/g/.kel/state.json"));
}

}  // namespace
}  // namespace kel::install
