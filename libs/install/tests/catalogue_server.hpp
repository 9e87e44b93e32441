#pragma once
// The devserver of an end-to-end test program: started once, before the
// program's tests, from the catalogue the program describes, and stopped
// after them.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "kel/devserver/testing/catalogue_writer.hpp"
#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel::install::testing {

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
