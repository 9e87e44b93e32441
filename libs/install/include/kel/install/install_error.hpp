#pragma once
// The error of every entry point of the install engine, with the error of an
// object download that it may hold, and their texts.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "kel/api/api_error.hpp"

namespace kel::install {

// The error of one object download. Part of the engine's error, so callers
// can tell its kinds apart (an expired link, a cancel) and show its text.
struct DownloadError {
  struct Cancelled {};
  struct Expired {};  // the server answered 401 or 403
  struct Failed {
    std::string text;
  };
  struct HashMismatch {};
  struct Io {
    std::error_code error;
  };

  std::variant<Cancelled, Expired, Failed, HashMismatch, Io> kind;

  static DownloadError cancelled() { return {Cancelled{}}; }
  static DownloadError expired() { return {Expired{}}; }
  static DownloadError failed(std::string text) { return {Failed{std::move(text)}}; }
  static DownloadError hash_mismatch() { return {HashMismatch{}}; }
  static DownloadError io(std::error_code ec) { return {Io{ec}}; }

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
};

// "cancelled", "download link expired", "download failed: {}",
// "downloaded bytes did not match their hash", or the file-system error's text.
std::string fmt_download_error(const DownloadError& error);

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

}  // namespace kel::install
