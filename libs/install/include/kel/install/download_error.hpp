#pragma once
// The error of one object download, and its text for the user.

#include <string>
#include <system_error>
#include <variant>

namespace kel {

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

}  // namespace kel
