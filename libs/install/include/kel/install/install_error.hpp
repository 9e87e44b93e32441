#pragma once
// The error of every entry point of the install engine, and its text.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "kel/api/api_error.hpp"
#include "kel/install/download_error.hpp"

namespace kel {

struct InstallError {
  struct Api {
    ApiError error;
  };
  struct Download {
    DownloadError error;
  };
  // A file-system error. `text`, when set, replaces the error's own text, for
  // failures that need to say which file (e.g. "replace {}: {}").
  struct Io {
    std::error_code error;
    std::optional<std::string> text;
  };
  struct BadManifest {
    std::string text;
  };
  struct Cancelled {};
  struct NoSpace {
    std::uint64_t more_mib = 0;
    std::uint64_t free_mib = 0;
  };
  struct OtherGame {
    std::string game;
  };

  std::variant<Api, Download, Io, BadManifest, Cancelled, NoSpace, OtherGame> kind;

  static InstallError api(ApiError e) { return {Api{std::move(e)}}; }
  static InstallError download(DownloadError e) {
    // A cancelled download is a cancelled run.
    if (e.is<DownloadError::Cancelled>()) return cancelled();
    return {Download{std::move(e)}};
  }
  static InstallError io(std::error_code ec) { return {Io{ec, std::nullopt}}; }
  static InstallError io(std::error_code ec, std::string text) { return {Io{ec, std::move(text)}}; }
  static InstallError bad_manifest(std::string text) { return {BadManifest{std::move(text)}}; }
  static InstallError cancelled() { return {Cancelled{}}; }
  static InstallError no_space(std::uint64_t more_mib, std::uint64_t free_mib) { return {NoSpace{more_mib, free_mib}}; }
  static InstallError other_game(std::string game) { return {OtherGame{std::move(game)}}; }

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }
};

// The user's message for each variant: the ApiError's or DownloadError's own
// text, the file-system error's text, "the server sent a bad manifest: {}",
// "cancelled", "not enough disk space: need {} MiB more, {} MiB free",
// "{} is installed here; pick an empty folder".
std::string fmt_install_error(const InstallError& error);

}  // namespace kel
