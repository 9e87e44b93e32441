#include "kel/install/install_error.hpp"

#include <gtest/gtest.h>

#include "kel/install/progress.hpp"
#include "kel/json/json.hpp"

namespace kel::install {
namespace {

TEST(InstallErrorText, EveryVariant) {
  struct Case {
    InstallError error;
    std::string text;
  };
  const Case cases[] = {
      {InstallError::api(ApiError{ApiError::Network{"timed out"}}), "cannot reach the server: timed out"},
      {InstallError::download(DownloadError::expired()), "download link expired"},
      {InstallError::download(DownloadError::failed("server answered 500")), "download failed: server answered 500"},
      {InstallError::download(DownloadError::hash_mismatch()), "downloaded bytes did not match their hash"},
      {InstallError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "No such file or directory (os error 2)"},
      {InstallError::io(std::make_error_code(std::errc::permission_denied), "replace a.bin: denied"),
       "replace a.bin: denied"},
      {InstallError::bad_manifest("exe game.exe is not in the manifest"),
       "the server sent a bad manifest: exe game.exe is not in the manifest"},
      {InstallError::cancelled(), "cancelled"},
      {InstallError::no_space(50, 100), "not enough disk space: need 50 MiB more, 100 MiB free"},
      {InstallError::other_game("blaster"), "blaster is installed here; pick an empty folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_install_error(c.error), c.text);
  // A cancelled download ends the run as cancelled.
  EXPECT_TRUE(InstallError::download(DownloadError::cancelled()).is<InstallError::Cancelled>());
}

TEST(ProgressJson, StageFirstThenItsCounts) {
  EXPECT_EQ(json::write_compact(Progress{Progress::Planning{}}.to_json()), R"({"stage":"planning"})");
  EXPECT_EQ(json::write_compact(Progress{Progress::Downloading{1, 2, 3, 4}}.to_json()),
            R"({"stage":"downloading","done":1,"total":2,"files_done":3,"files_total":4})");
  EXPECT_EQ(json::write_compact(Progress{Progress::Done{"1.2"}}.to_json()), R"({"stage":"done","version":"1.2"})");
}

}  // namespace
}  // namespace kel::install
