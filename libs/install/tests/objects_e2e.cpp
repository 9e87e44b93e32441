// Downloads and builds of real plan items from the devserver, a real process:
// blobs stored plain and zstd-compressed, bsdiff and zstd-prefix patches, an
// empty file, and the fault switches of its content route.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "kel/api/api_client.hpp"
#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel/testing/test_data.hpp"
#include "build.hpp"
#include "download.hpp"
#include "engine_fixture.hpp"

namespace fs = std::filesystem;
using namespace kel::devserver::testing;

namespace kel::install {
namespace {

using kel::test_support::letters;
using kel::test_support::read_file;

class ObjectsFromDevserver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kel-objects-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    v1_ = new std::string(letters(300000, 1));
    v2_ = new std::string(*v1_);
    for (std::size_t i = 0; i < v2_->size(); i += 5003) (*v2_)[i] = '#';
    v3_ = new std::string(*v1_);
    v3_->insert(1000, letters(5000, 2));

    CatalogueDesc desc = basic_catalogue();
    auto release = [](std::int64_t id, std::string blob, std::vector<std::string> formats, std::string big) {
      ReleaseDesc r;
      r.id = id;
      r.game = "game";
      r.version = "1." + std::to_string(id);
      r.created_at = 1700000000 + id;
      r.channels = {"stable"};
      r.blob_encoding = std::move(blob);
      r.patch_formats = std::move(formats);
      r.builds = {{"linux-x64", "bin/game", {}, {{"bin/game", "program " + std::to_string(id), true, std::nullopt},
                                                  {"data/big.pak", std::move(big), false, std::nullopt},
                                                  {"empty.txt", "", false, std::nullopt}}}};
      return r;
    };
    desc.releases = {release(1, "none", {}, *v1_), release(2, "zstd", {"bsdiff"}, *v2_),
                     release(3, "zstd", {"zstd-prefix"}, *v3_)};
    ASSERT_TRUE(write_catalogue(*dir_ / "catalogue", desc));
    DevServerOptions options;
    options.catalogue = *dir_ / "catalogue";
    auto started = DevServerProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    server_ = new DevServerProcess(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
    delete v1_;
    delete v2_;
    delete v3_;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->clear_faults());
    root_ = *dir_ / ("game-" + std::to_string(counter_++));
    client_ = new_api_client(server_->base_url(), std::nullopt);
    auto user = api_login(client_, "tester", "secret");
    ASSERT_TRUE(user.has_value()) << fmt_api_error(user.error());
    agent_ = download_agent();
    agent_->set_sleeper([this](std::chrono::milliseconds wait, const std::atomic<bool>&) {
      waits_.push_back(static_cast<long>(wait.count()));
    });
  }

  Plan plan(std::int64_t release, const std::map<std::string, Sha256>& have) {
    PlanRequest request;
    for (const auto& [path, digest] : have) request.have.push_back({path, digest});
    auto p = fetch_plan(client_, release, Platform::linux_x64, request);
    EXPECT_TRUE(p.has_value()) << (p ? "" : fmt_api_error(p.error()));
    return p ? *p : Plan{};
  }
  fs::path dl(const Plan& p) const { return root_ / ".kel" / "staging" / std::to_string(p.release_id) / "dl"; }
  fs::path obj(const Plan& p) const { return root_ / ".kel" / "staging" / std::to_string(p.release_id) / "obj"; }

  std::expected<void, DownloadError> download(const Plan& p, const PlanItem& item) {
    fs::create_directories(dl(p));
    return download_part(*agent_, item.url, dl(p) / item.stored_sha256.hex(), item.stored_size, item.stored_sha256,
                         cancel_, [](std::uint64_t) {});
  }

  // Downloads and builds every item of the plan, then places the files as a
  // commit would; returns the folder's files with their digests.
  std::map<std::string, Sha256> install(const Plan& p, const std::map<std::string, Sha256>& have) {
    fs::create_directories(obj(p));
    for (const auto& item : p.items) {
      auto fetched = download(p, item);
      EXPECT_TRUE(fetched.has_value()) << (fetched ? "" : fmt_download_error(fetched.error()));
      auto built = testing::build_in_staging(root_, p.release_id, have, item);
      EXPECT_TRUE(built.has_value() && *built) << (built ? "not built" : fmt_install_error(built.error()));
      EXPECT_EQ(sha256_file(obj(p) / item.to.hex())->sha256, item.to);
    }
    std::map<std::string, Sha256> files;
    for (const auto& f : p.manifest.files) {
      fs::create_directories((root_ / f.path).parent_path());
      fs::copy_file(obj(p) / f.sha256.hex(), root_ / f.path, fs::copy_options::overwrite_existing);
      files[f.path] = f.sha256;
    }
    return files;
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::string* v1_ = nullptr;
  static inline std::string* v2_ = nullptr;
  static inline std::string* v3_ = nullptr;
  static inline DevServerProcess* server_ = nullptr;
  static inline int counter_ = 0;
  fs::path root_;
  ApiClient client_;
  std::shared_ptr<DownloadAgent> agent_;
  std::vector<long> waits_;
  std::atomic<bool> cancel_{false};
};

TEST_F(ObjectsFromDevserver, EveryKindOfSourceLandsVerifiedInStaging) {
  Plan first = plan(1, {});
  for (const auto& item : first.items) EXPECT_TRUE(std::holds_alternative<BlobSource>(item.source));
  auto v1_files = install(first, {});  // plain blobs, the empty file among them
  EXPECT_EQ(read_file(root_ / "data/big.pak"), *v1_);
  EXPECT_EQ(fs::file_size(root_ / "empty.txt"), 0u);

  Plan zstd_blobs = plan(2, {});
  bool any_zstd = false;
  for (const auto& item : zstd_blobs.items) {
    if (const auto* b = std::get_if<BlobSource>(&item.source)) any_zstd |= b->enc == Compression::zstd;
  }
  EXPECT_TRUE(any_zstd);

  for (std::int64_t release : {2, 3}) {
    Plan update = plan(release, v1_files);
    bool patched = false;
    for (const auto& item : update.items) {
      if (const auto* patch = std::get_if<PatchSource>(&item.source)) {
        patched = true;
        EXPECT_EQ(patch->format, release == 2 ? PatchFormat::bsdiff : PatchFormat::zstd_prefix);
      }
    }
    EXPECT_TRUE(patched) << release;
    fs::create_directories(obj(update));
    for (const auto& item : update.items) {
      ASSERT_TRUE(download(update, item).has_value());
      auto built = testing::build_in_staging(root_, update.release_id, v1_files, item);
      ASSERT_TRUE(built.has_value() && *built) << release;
    }
    Sha256 big = Sha256::of(release == 2 ? *v2_ : *v3_);
    EXPECT_EQ(read_file(obj(update) / big.hex()), release == 2 ? *v2_ : *v3_);
  }
}

TEST_F(ObjectsFromDevserver, FaultsOfTheContentRoute) {
  Plan p = plan(1, {});
  const PlanItem* big = nullptr;
  for (const auto& item : p.items) {
    if (item.stored_size > 100000) big = &item;
  }
  ASSERT_NE(big, nullptr);
  fs::path target = dl(p) / big->stored_sha256.hex();
  auto fresh = [&] {
    fs::remove(target);
    waits_.clear();
    ASSERT_TRUE(server_->clear_faults());
    ASSERT_TRUE(server_->clear_log());
  };
  auto ranges = [&] {
    std::vector<std::string> out;
    auto log = server_->request_log();
    EXPECT_TRUE(log.has_value());
    for (const auto& entry : log.value_or(nlohmann::json::array())) {
      if (entry["target"].get<std::string>().find("/content/") == 0) {
        out.push_back(entry["range"].is_null() ? "" : entry["range"].get<std::string>());
      }
    }
    return out;
  };

  // A cut body resumes with a range after a pause.
  fresh();
  ASSERT_TRUE(server_->add_fault({{"kind", "cut"}, {"bytes", 1000}, {"times", 1}}));
  ASSERT_TRUE(download(p, *big).has_value());
  EXPECT_EQ((std::vector<std::string>{"", "bytes=1000-"}), ranges());
  EXPECT_EQ(waits_, std::vector<long>{1000});

  // A whole answer to a range starts over.
  fresh();
  ASSERT_TRUE(server_->add_fault({{"kind", "cut"}, {"bytes", 1000}, {"times", 1}}));
  ASSERT_TRUE(server_->add_fault({{"kind", "ignore_range"}}));
  ASSERT_TRUE(download(p, *big).has_value());
  EXPECT_EQ(sha256_file(target)->sha256, big->stored_sha256);

  struct Failure {
    nlohmann::json fault;
    std::string text;
    std::size_t requests;
  };
  const Failure failures[] = {
      {{{"kind", "status"}, {"status", 403}}, "download link expired", 1},
      {{{"kind", "status"}, {"status", 500}}, "download failed: server answered 500", 5},
      {{{"kind", "corrupt"}, {"bytes", 500}}, "downloaded bytes did not match their hash", 1},
      {{{"kind", "extra_byte"}}, "downloaded bytes did not match their hash", 1},
  };
  for (const auto& f : failures) {
    fresh();
    ASSERT_TRUE(server_->add_fault(f.fault));
    auto r = download(p, *big);
    ASSERT_FALSE(r.has_value()) << f.text;
    EXPECT_EQ(fmt_download_error(r.error()), f.text);
    EXPECT_EQ(ranges().size(), f.requests) << f.text;
  }
  EXPECT_EQ(waits_, (std::vector<long>{}));  // the last case retried nothing

  // Links that expired answer 403.
  fresh();
  ASSERT_TRUE(server_->expire_plans());
  auto expired = download(p, *big);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().is<DownloadError::Expired>());
}

TEST_F(ObjectsFromDevserver, CancelEndsAStallAndTheNextRunResumes) {
  Plan p = plan(1, {});
  const PlanItem* big = nullptr;
  for (const auto& item : p.items) {
    if (item.stored_size > 100000) big = &item;
  }
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(server_->add_fault({{"kind", "stall"}, {"bytes", 4096}, {"times", 1}}));
  fs::create_directories(dl(p));
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::expected<void, DownloadError> result;
  std::thread worker([&] {
    result = download_part(*agent_, big->url, dl(p) / big->stored_sha256.hex(), big->stored_size, big->stored_sha256,
                           cancel_, [&](std::uint64_t n) {
                             if (n >= 4096) {
                               std::lock_guard lock(m);
                               started = true;
                               cv.notify_all();
                             }
                           });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  cancel_ = true;
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<DownloadError::Cancelled>());
  EXPECT_EQ(fs::file_size(dl(p) / big->stored_sha256.hex()), 4096u);
  ASSERT_TRUE(server_->clear_faults());
  cancel_ = false;
  ASSERT_TRUE(download(p, *big).has_value());
}

}  // namespace
}  // namespace kel::install
