#pragma once
// The devserver of an end-to-end test program: started once, before the
// program's tests, from the catalogue the program describes, and stopped
// after them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel::install::testing {

// A release's files: "/"-separated path -> content.
using Files = std::map<std::string, std::string>;

// A release of `game` for linux-x64 holding `files`, its executable
// "bin/game" where there is one; the server offers patches of the formats
// named.
inline devserver::testing::ReleaseDesc release_desc(std::int64_t id, std::string game, std::string version,
                                                     const Files& files, std::vector<std::string> patches,
                                                     std::vector<std::string> channels) {
  devserver::testing::ReleaseDesc r;
  r.id = id;
  r.game = std::move(game);
  r.version = std::move(version);
  r.channels = std::move(channels);
  r.patch_formats = std::move(patches);
  devserver::testing::BuildDesc b;
  b.platform = "linux-x64";
  b.exe = files.contains("bin/game") ? "bin/game" : files.begin()->first;
  for (const auto& [path, content] : files) b.files.push_back({path, content, path == b.exe, std::nullopt});
  r.builds.push_back(std::move(b));
  return r;
}

class CatalogueServer : public ::testing::Environment {
 public:
  using Catalogue = std::function<devserver::testing::CatalogueDesc()>;

  // Registers the server with the test program; call once, from main.
  static void serve_the_tests(Catalogue catalogue) {
    instance_ = new CatalogueServer(std::move(catalogue));
    ::testing::AddGlobalTestEnvironment(instance_);  // which owns it
  }
  static devserver::testing::DevServerProcess& process() { return *instance_->process_; }

  void SetUp() override {
    auto written = devserver::testing::write_catalogue(dir_.path() / "catalogue", catalogue_());
    ASSERT_TRUE(written) << written.error();
    devserver::testing::DevServerOptions options;
    options.catalogue = dir_.path() / "catalogue";
    options.state = dir_.path() / "state";
    auto started = devserver::testing::DevServerProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    process_.emplace(std::move(*started));
  }
  void TearDown() override { process_.reset(); }

 private:
  explicit CatalogueServer(Catalogue catalogue) : catalogue_(std::move(catalogue)) {}

  static inline CatalogueServer* instance_ = nullptr;
  Catalogue catalogue_;
  test_support::TempDir dir_;
  std::optional<devserver::testing::DevServerProcess> process_;
};

}  // namespace kel::install::testing
