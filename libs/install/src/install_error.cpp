/*
 * Turns the variant errors of a download and of an install into one line of text. std::visit picks
 * the lambda for the alternative held, and with no catch-all an alternative without a lambda does
 * not compile. An install error that wraps an API, download or I/O error hands on the wrapped
 * error's text.
 */
#include "kel/install/install_error.hpp"

#include <fmt/format.h>

#include "kel/base/io_error.hpp"
#include "kel/base/overload.hpp"

namespace kel::install {

std::string fmt_download_error(const DownloadError& error) {
  // Every lambda must return the same type for std::visit, so those that give a plain literal
  // spell out std::string.
  return std::visit(Overload{
                        [](const DownloadError::Cancelled&) -> std::string { return "cancelled"; },
                        [](const DownloadError::Expired&) -> std::string { return "download link expired"; },
                        [](const DownloadError::Failed& f) { return fmt::format("download failed: {}", f.text); },
                        [](const DownloadError::HashMismatch&) -> std::string {
                          return "downloaded bytes did not match their hash";
                        },
                        [](const DownloadError::Io& e) { return io_error_text(e.error); },
                    },
                    error.kind);
}

std::string fmt_install_error(const InstallError& error) {
  // An Io error's own text, when it has one, replaces the general text for its code.
  return std::visit(
      Overload{
          [](const InstallError::Api& e) { return fmt_api_error(e.error); },
          [](const InstallError::Download& e) { return fmt_download_error(e.error); },
          [](const InstallError::Io& e) { return e.text ? *e.text : io_error_text(e.error); },
          [](const InstallError::BadManifest& e) { return fmt::format("the server sent a bad manifest: {}", e.text); },
          [](const InstallError::Cancelled&) -> std::string { return "cancelled"; },
          [](const InstallError::NoSpace& e) {
            return fmt::format("not enough disk space: need {} MiB more, {} MiB free", e.more_mib, e.free_mib);
          },
          [](const InstallError::OtherGame& e) {
            return fmt::format("{} is installed here; pick an empty folder", e.game);
          },
      },
      error.kind);
}

}  // namespace kel::install
