// Loading catalogues: broken ones are refused with a text naming the fault,
// and the demo catalogue that the build writes has work for every task.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "catalogue.hpp"
#include "release_index.hpp"
#include "test_support.hpp"

namespace kel::devserver::test {
namespace {

// Besides the given text this always lays down a working linux-x64 build of release 1, so a case
// fails for the fault in its text and not for want of files.
void write_catalogue_json(const TempDir& dir, const std::string& text) {
  write_file(dir.path() / "catalogue.json", text);
  std::filesystem::create_directories(dir.path() / "releases" / "1" / "linux-x64" / "bin");
  write_file(dir.path() / "releases" / "1" / "linux-x64" / "bin" / "game", "#!/bin/sh\n");
}

// Each case holds one fault and a piece of the message it should cause. The message is matched as
// a substring, so the wording around it may change.
TEST(CatalogueLoading, BrokenCataloguesNameTheirFault) {
  const std::string game = R"({"id": "g", "channels": ["stable"]})";
  // Leaves the platform object open after "exe" so that a case can append keys such as "dir"; the
  // closing brackets follow the extra text.
  auto release = [](const std::string& extra) {
    return R"({"id": 1, "game": "g", "version": "1", "channels": ["stable"], "platforms": [{"platform": "linux-x64", "exe": "bin/game")" +
           extra + "}]}";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"not json", "parse error"},
      {R"({"games": [)" + game + R"(], "releases": [{"id": 1, "game": "h", "version": "1"}]})", "unknown game \"h\""},
      {R"({"games": [)" + game + R"(], "releases": [{"id": 1, "game": "g", "version": "1", "channels": ["nightly"]}]})",
       "has no channel \"nightly\""},
      {R"({"games": [)" + game + R"(], "releases": [)" + release(R"(, "dir": "../elsewhere")") + "]}",
       "leaves the catalogue folder"},
      {R"({"games": [)" + game + R"(], "releases": [)" + release(R"(, "dir": "releases/2/linux-x64")") + "]}",
       "does not exist"},
      {R"({"games": [)" + game + R"(], "releases": [{"id": 1, "game": "g", "version": "1", "platforms": [{"platform": "amiga", "exe": "x"}]}]})",
       "unknown platform \"amiga\""},
      {R"({"codes": [{"code": "R", "reset": true}]})", "needs \"preset_username\""},
      {R"({"users": [{"id": 1, "username": "a", "password": "p"}, {"id": 2, "username": "a", "password": "p"}]})",
       "user \"a\" is listed twice"},
      {R"({"games": [{"id": "g", "achievements": [{"id": "a", "icon": "missing.png"}]}]})",
       "icon missing.png is not in the media folder"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps files of one from helping or breaking the next.
    TempDir dir;
    write_catalogue_json(dir, c.text);
    auto loaded = load_catalogue(dir.path());
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_NE(loaded.error().find(c.message), std::string::npos) << loaded.error();
  }
}

// Loading checks the description but does not look for the exe, so it succeeds here. The missing
// file comes to light when index_build goes through the files of the build.
TEST(CatalogueLoading, AReleaseWhoseExeIsMissingIsRefusedAndTheServerSaysWhy) {
  TempDir dir;
  write_catalogue_json(dir, R"({"games": [{"id": "g", "channels": ["stable"]}], "releases": [{"id": 1, "game": "g",
      "version": "1", "channels": ["stable"], "platforms": [{"platform": "linux-x64", "exe": "bin/missing"}]}]})");
  auto loaded = load_catalogue(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  auto indexed = index_build(loaded->releases[0], loaded->releases[0].builds[0]);
  ASSERT_FALSE(indexed);
  EXPECT_NE(indexed.error().find("exe bin/missing is not among its files"), std::string::npos) << indexed.error();

  testing::DevServerOptions options;
  options.catalogue = dir.path();
  // The same folder makes the server exit with code 1 before it prints its address.
  // DevServerProcess::start reports that as "status 1".
  auto server = testing::DevServerProcess::start(options);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("status 1"), std::string::npos) << server.error();
}

TEST(DemoCatalogue, TheDemoGamePrintsWhatItIsGiven) {
  auto catalogue = load_catalogue(testing::demo_catalogue());
  ASSERT_TRUE(catalogue) << catalogue.error();
  ASSERT_EQ(catalogue->releases.size(), 2u);
  for (const auto& release : catalogue->releases) {
    // Only the first build of each release is run, and at() throws if a release has none.
    auto build = index_build(release, release.builds.at(0));
    ASSERT_TRUE(build) << build.error();
    const IndexedFile* exe = build->find(build->exe);
    ASSERT_TRUE(exe && exe->exec);
    // "env -i" empties the environment, so KEL_SESSION is surely unset, whatever the test itself
    // runs under. The quotes allow for spaces in the path, and "2>&1" is needed because popen
    // passes on standard output alone.
    std::string command = "env -i KEL_GAME=demo KEL_USERNAME=tester '" + exe->source.string() + "' --exit-code 3 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    // The output has been read to its end by now, so the program cannot be stuck on a full pipe
    // while pclose waits for it.
    int status = ::pclose(p);
    // The shell passes on the exit code of its command, so this is the 3 given to --exit-code.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(out.find("kel-demo-game " + release.version), std::string::npos) << out;
    EXPECT_NE(out.find("KEL_GAME=demo\n"), std::string::npos) << out;
    EXPECT_NE(out.find("KEL_USERNAME=tester\n"), std::string::npos) << out;
    EXPECT_NE(out.find("KEL_SESSION is not set"), std::string::npos) << out;
    EXPECT_NE(out.find("log: kel-demo-game"), std::string::npos) << out;
  }
}

// Plays an update without downloading anything: the manifest of release 1 serves as the list of
// files already held.
TEST(DemoCatalogue, UpdatingFromStableToBetaIsByPatch) {
  auto server = start_server();
  ApiClient client = signed_in_client(server, "tester", "tester");
  // An empty request says that no files are held; only the manifest of this plan is used.
  auto stable = fetch_plan(client, 1, Platform::linux_x64, PlanRequest{});
  ASSERT_TRUE(stable);
  std::vector<HaveEntry> have;
  for (const auto& f : stable->manifest.files) have.push_back(HaveEntry{f.path, f.sha256});
  auto beta = fetch_plan(client, 2, Platform::linux_x64, PlanRequest{have, std::nullopt});
  ASSERT_TRUE(beta);
  int patches = 0, blobs = 0;
  // The conditional picks one of the two counters, and the increment applies to the one picked.
  for (const auto& item : beta->items) (std::holds_alternative<PatchSource>(item.source) ? patches : blobs)++;
  // 3 patches and 1 blob make 4 items, while the library test counts 6 files in this release, so
  // two files have no item of their own.
  EXPECT_EQ(patches, 3);  // the program, the levels and the story
  EXPECT_EQ(blobs, 1);    // the new file
  EXPECT_EQ(beta->manifest.args, std::vector<std::string>{"--from-manifest"});
}

}  // namespace
}  // namespace kel::devserver::test
