// Plans over a catalogue written by the test: blobs for an empty folder,
// patches from the previous release's files, and objects that the real
// bspatch and zstd turn back into the promised contents.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "run_tool.hpp"
#include "test_support.hpp"

namespace kel::devserver::test {
namespace {

using testing::CatalogueDesc;
using testing::FileDesc;
using testing::ReleaseDesc;

// Describes two releases of a game, has a devserver plan an install and an update over them, and
// checks that the planned objects turn back into the promised files. The expected bytes come from
// the same description that the catalogue is written from, looked up by path or digest. An update
// is asked for by sending the first plan's manifest back as the files the client has; each object
// is then downloaded, checked against its stored size and digest, and decoded with the command
// line tools. Further tests cover files that become or stop being empty, the object cache across
// restarts, and refused requests.
FileDesc file(std::string path, std::string content, bool exec = false) {
  return FileDesc{std::move(path), std::move(content), exec, std::nullopt};
}

// The result depends only on the arguments: text(50, "same") gives both releases identical bytes
// and so one digest, while another word or line count gives another content.
std::string text(int lines, const char* word) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += fmt::format("line {} of the {} file, which compresses well\n", i, word);
  return out;
}

// Release 10 on "stable", release 11 on "beta" with changed, added, removed
// and unchanged files; release 11 makes patches in the given formats only.
CatalogueDesc two_releases(std::vector<std::string> patch_formats) {
  CatalogueDesc c = testing::basic_catalogue();
  std::string program = noise(30000, 7);
  std::string program2 = program;
  // The new string is 20 characters long, so the program keeps its 30000 bytes and differs only
  // within bytes 100 to 119.
  program2.replace(100, 20, "a new version string");
  std::string levels = noise(120000, 8);
  std::string levels2 = levels;
  // Five bytes change in the middle and 500 are added at the end, making 120500. The edits are
  // small so that a patch stays far below the file's size.
  levels2.replace(60000, 5, "fixed") += noise(500, 9);

  ReleaseDesc r1;
  r1.id = 10;
  r1.game = "game";
  r1.version = "1.0";
  r1.channels = {"stable"};
  r1.builds = {{"linux-x64", "bin/game", {"--fullscreen"},
                {file("bin/game", program, true), file("data/levels.bin", levels), file("data/same.txt", text(50, "same")),
                 file("data/gone.txt", "removed later\n"), file("empty.flag", "")}}};
  // Starts as a copy, so whatever is not set again below, such as the game, stays the same in both
  // releases.
  ReleaseDesc r2 = r1;
  r2.id = 11;
  r2.version = "1.1";
  r2.channels = {"beta"};
  r2.patch_formats = std::move(patch_formats);
  // Against release 10 the program and the levels change, data/gone.txt goes, data/new.txt comes,
  // and the other two files stay as they are.
  r2.builds = {{"linux-x64", "bin/game", {},
                {file("bin/game", program2, true), file("data/levels.bin", levels2),
                 file("data/same.txt", text(50, "same")), file("data/new.txt", text(80, "new")), file("empty.flag", "")}}};
  c.releases = {r1, r2};
  return c;
}

// One release's expected files, by path for checking a manifest and by digest for checking items,
// which name contents and not paths.
struct Contents {
  std::map<std::string, std::string> by_path;
  std::map<Sha256, std::string> by_digest;
};

Contents contents_of(const CatalogueDesc& c, std::int64_t release) {
  Contents out;
  // Only the first build is read; a release id that the catalogue lacks gives empty maps.
  for (const auto& r : c.releases)
    if (r.id == release)
      for (const auto& f : r.builds[0].files) {
        out.by_path[f.path] = f.content;
        out.by_digest[Sha256::of(f.content)] = f.content;
      }
  return out;
}

// Describes a folder that holds exactly the files of the plan's manifest, as after a finished
// install.
std::vector<HaveEntry> have_all(const Plan& plan) {
  std::vector<HaveEntry> have;
  for (const auto& f : plan.manifest.files) have.push_back(HaveEntry{f.path, f.sha256});
  return have;
}

// Downloads an item's object and checks it against the promised digest and size.
std::string download(const testing::DevServerProcess& server, const PlanItem& item) {
  Fetched got = fetch(server, path_of(server, item.url));
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.status, 200);
  // stored_size and stored_sha256 describe the object as it is sent, compressed or as a patch;
  // size and to describe the content built from it.
  EXPECT_EQ(got.body.size(), item.stored_size);
  EXPECT_EQ(Sha256::of(got.body), item.stored_sha256);
  return got.body;
}

// Builds the content an item promises with the real tools.
std::string build_content(const TempDir& dir, const PlanItem& item, const std::string& object, const Contents& base) {
  auto stored = dir.path() / "object";
  auto out = dir.path() / "out";
  write_file(stored, object);
  // The tests reuse one output path, and zstd does not overwrite an existing file unless it is
  // forced to.
  std::filesystem::remove(out);
  if (auto blob = std::get_if<BlobSource>(&item.source)) {
    // A plain blob is the content itself, so no tool runs.
    if (blob->enc == Compression::none) return object;
    EXPECT_TRUE(run_tool({"zstd", "-q", "-d", stored.string(), "-o", out.string()}));
    return read_file(out);
  }
  const auto& patch = std::get<PatchSource>(item.source);
  auto from = dir.path() / "base";
  // base has to be the release that the client claimed to have. A patch from a content outside it
  // makes at() throw, which fails the test.
  write_file(from, base.by_digest.at(patch.from));
  if (patch.format == PatchFormat::bsdiff) {
    EXPECT_TRUE(run_tool({"bspatch", from.string(), out.string(), stored.string()}));
  } else {
    // The recorded window log has to be enough for the decoder.
    EXPECT_TRUE(run_tool({"zstd", "-q", "-d", fmt::format("--long={}", patch.window_log), "--patch-from=" + from.string(),
                          stored.string(), "-o", out.string()}));
  }
  return read_file(out);
}

// The parameter is the name of the one patch format that release 11 offers.
class Plans : public ::testing::TestWithParam<std::string> {};

TEST_P(Plans, EmptyFolderGetsBlobsAndThePreviousReleaseGetsPatches) {
  TempDir dir;
  CatalogueDesc desc = two_releases({GetParam()});
  ASSERT_TRUE(testing::write_catalogue(dir.path() / "catalogue", desc));
  testing::DevServerOptions options;
  options.catalogue = dir.path() / "catalogue";
  auto server = start_server(options);
  ApiClient client = signed_in_client(server, "tester", "secret");
  Contents v1 = contents_of(desc, 10), v2 = contents_of(desc, 11);

  auto fresh = fetch_plan(client, 10, Platform::linux_x64, PlanRequest{});
  ASSERT_TRUE(fresh) << fmt_api_error(fresh.error());
  EXPECT_EQ(fresh->release_id, 10);
  EXPECT_EQ(fresh->manifest.exe, "bin/game");
  EXPECT_EQ(fresh->manifest.args, std::vector<std::string>{"--fullscreen"});
  ASSERT_EQ(fresh->manifest.files.size(), 5u);
  for (const auto& f : fresh->manifest.files) {
    EXPECT_EQ(f.sha256, Sha256::of(v1.by_path.at(f.path))) << f.path;
    EXPECT_EQ(f.size, v1.by_path.at(f.path).size()) << f.path;
    EXPECT_EQ(f.exec, f.path == "bin/game") << f.path;
  }
  // The five files have five different contents, hence one item each.
  ASSERT_EQ(fresh->items.size(), 5u);
  std::map<Compression, int> encodings;
  for (const auto& item : fresh->items) {
    auto blob = std::get_if<BlobSource>(&item.source);
    ASSERT_TRUE(blob) << item.to.hex();
    ++encodings[blob->enc];
    EXPECT_EQ(build_content(dir, item, download(server, item), v1), v1.by_digest.at(item.to));
    EXPECT_EQ(item.size, v1.by_digest.at(item.to).size());
  }
  // Noise and a tiny text go out plain; the long text and the empty file
  // go out compressed.
  EXPECT_EQ(encodings[Compression::none], 3);
  // Plain are bin/game, data/levels.bin and data/gone.txt; compressed are data/same.txt and
  // empty.flag.
  EXPECT_EQ(encodings[Compression::zstd], 2);

  auto update = fetch_plan(client, 11, Platform::linux_x64, PlanRequest{have_all(*fresh), std::nullopt});
  ASSERT_TRUE(update) << fmt_api_error(update.error());
  std::map<std::string, const PlanItem*> by_target;
  // The pointers lead into update->items, so update must stay unchanged while the map is in use.
  for (const auto& item : update->items) by_target[item.to.hex()] = &item;
  // Finds an item by the digest of the file's new content; null means that the plan sends nothing
  // for that file.
  auto item_for = [&](const std::string& path) {
    auto it = by_target.find(Sha256::of(v2.by_path.at(path)).hex());
    return it == by_target.end() ? nullptr : it->second;
  };
  // The two changed files and the added one. Unchanged contents are already in the have list, and
  // a removed file needs no object.
  EXPECT_EQ(update->items.size(), 3u);
  EXPECT_FALSE(item_for("data/same.txt"));
  EXPECT_FALSE(item_for("empty.flag"));
  for (const char* path : {"bin/game", "data/levels.bin"}) {
    const PlanItem* item = item_for(path);
    ASSERT_TRUE(item) << path;
    auto patch = std::get_if<PatchSource>(&item->source);
    ASSERT_TRUE(patch) << path;
    EXPECT_EQ(fmt_patch_format(patch->format), GetParam());
    EXPECT_EQ(patch->from, Sha256::of(v1.by_path.at(path)));
    // For the program the patch has to stay below 7500 of 30000 bytes, for the levels below 30125
    // of 120500, far less than sending noise whole.
    EXPECT_LT(item->stored_size, item->size / 4) << path;
    EXPECT_EQ(build_content(dir, *item, download(server, *item), v1), v2.by_path.at(path)) << path;
  }
  const PlanItem* added = item_for("data/new.txt");
  ASSERT_TRUE(added);
  EXPECT_TRUE(std::holds_alternative<BlobSource>(added->source));

  // Without the old levels file its content has to come whole.
  std::vector<HaveEntry> partial;
  // A patch needs its old file on the client's side, so leaving the levels out of the have list
  // rules one out.
  for (const auto& h : have_all(*fresh))
    if (h.path != "data/levels.bin") partial.push_back(h);
  auto partly = fetch_plan(client, 11, Platform::linux_x64, PlanRequest{partial, std::nullopt});
  ASSERT_TRUE(partly);
  for (const auto& item : partly->items) {
    if (item.to == Sha256::of(v2.by_path.at("data/levels.bin"))) {
      EXPECT_TRUE(std::holds_alternative<BlobSource>(item.source));
    }
  }
}

// The names have to be spelled as fmt_patch_format() writes them, since the test compares the two.
INSTANTIATE_TEST_SUITE_P(Formats, Plans, ::testing::Values("bsdiff", "zstd-prefix"));

TEST(PlanEdges, FilesThatBecomeOrStopBeingEmptyComeAsBlobs) {
  TempDir dir;
  CatalogueDesc c = testing::basic_catalogue();
  ReleaseDesc r1;
  r1.id = 1;
  r1.game = "game";
  r1.version = "1";
  r1.channels = {"stable"};
  r1.builds = {{"linux-x64", "run", {}, {file("run", "#!/bin/sh\n", true), file("fills", ""), file("empties", text(20, "old"))}}};
  ReleaseDesc r2 = r1;
  r2.id = 2;
  r2.version = "2";
  // "fills" goes from empty to text and "empties" from text to empty, while "run" stays the same
  // and so needs no item.
  r2.builds = {{"linux-x64", "run", {}, {file("run", "#!/bin/sh\n", true), file("fills", text(20, "new")), file("empties", "")}}};
  c.releases = {r1, r2};
  ASSERT_TRUE(testing::write_catalogue(dir.path() / "catalogue", c));
  testing::DevServerOptions options;
  options.catalogue = dir.path() / "catalogue";
  auto server = start_server(options);
  ApiClient client = signed_in_client(server, "tester", "secret");
  auto first = fetch_plan(client, 1, Platform::linux_x64, PlanRequest{});
  ASSERT_TRUE(first);
  auto second = fetch_plan(client, 2, Platform::linux_x64, PlanRequest{have_all(*first), std::nullopt});
  ASSERT_TRUE(second) << fmt_api_error(second.error());
  ASSERT_EQ(second->items.size(), 2u);
  // The client has an older file at both paths, yet neither item is a patch: one side of each
  // change is empty.
  for (const auto& item : second->items) EXPECT_TRUE(std::holds_alternative<BlobSource>(item.source));
  // With no state folder set, the object cache lies inside the catalogue. Names starting with .tmp
  // would be objects left half written.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "catalogue" / ".cache" / "objects"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST(PlanCache, RestartReusesBuiltObjects) {
  TempDir dir;
  ASSERT_TRUE(testing::write_catalogue(dir.path() / "catalogue", two_releases({"bsdiff", "zstd-prefix"})));
  testing::DevServerOptions options;
  options.catalogue = dir.path() / "catalogue";
  options.state = dir.path() / "state";
  std::map<std::filesystem::path, std::filesystem::file_time_type> built;
  { auto server = start_server(options); }
  // The first server has already stopped and was never asked for a plan, so these objects were
  // built by starting it alone.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "state" / "cache" / "objects"))
    built[e.path()] = e.last_write_time();
  EXPECT_GE(built.size(), 8u);  // zstd blobs and two patch formats for two files

  auto server = start_server(options);
  std::size_t after = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "state" / "cache" / "objects")) {
    ++after;
    // Checked before the lookup below, because operator[] would add a missing path with a default
    // time.
    ASSERT_TRUE(built.contains(e.path())) << e.path();
    // An unchanged write time shows that the restart kept the file and did not write it again with
    // the same bytes.
    EXPECT_EQ(built[e.path()], e.last_write_time()) << e.path();
  }
  // Every path found was known before, so equal counts mean that none has vanished either.
  EXPECT_EQ(after, built.size());

  // A cached object that no longer matches its digest is built again.
  auto victim = built.begin()->first;
  // The file is damaged before the server stops, so the next start finds it in the cache under its
  // old name with the wrong bytes.
  write_file(victim, "damaged");
  EXPECT_EQ(server.stop(), 0);
  auto again = start_server(options);
  ApiClient client = signed_in_client(again, "tester", "secret");
  auto plan = fetch_plan(client, 10, Platform::linux_x64, PlanRequest{});
  ASSERT_TRUE(plan);
  // download() compares size and digest, so a damaged object in this plan would fail the test.
  for (const auto& item : plan->items) download(again, item);
}

TEST(PlanRequests, BadRequestsAreRefused) {
  TempDir dir;
  ASSERT_TRUE(testing::write_catalogue(dir.path() / "catalogue", two_releases({"bsdiff"})));
  testing::DevServerOptions options;
  options.catalogue = dir.path() / "catalogue";
  auto server = start_server(options);
  ApiClient client = signed_in_client(server, "tester", "secret");
  struct Case {
    std::int64_t release;
    Platform platform;
    const char* message;
  };
  // An unknown release and a known one without a build for the platform are told apart by their
  // messages, which reach the caller word for word.
  const Case cases[] = {
      {99, Platform::linux_x64, "no such release"},
      {10, Platform::windows_x64, "release 1.0 has no build for windows-x64"},
  };
  for (const auto& c : cases) {
    auto plan = fetch_plan(client, c.release, c.platform, PlanRequest{});
    ASSERT_FALSE(plan);
    EXPECT_EQ(fmt_api_error(plan.error()), c.message);
  }
  httplib::Client cli("127.0.0.1", server.port());
  // The token is valid, so the 400s below are about the body and not about a missing login.
  httplib::Headers auth{{"Authorization", "Bearer " + *client.token}};
  // In turn: no have list, an array instead of an object, a digest that is not hex, and a negative
  // lifetime. A ttl_seconds of 0 is accepted, as the content tests use it.
  for (const char* body : {"{}", "[]", R"({"have":[{"path":"a","sha256":"xyz"}]})", R"({"have":[],"ttl_seconds":-1})"}) {
    auto res = cli.Post("/api/v1/releases/10/platforms/linux-x64/plan", auth, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
}

}  // namespace
}  // namespace kel::devserver::test
