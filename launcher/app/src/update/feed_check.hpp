#pragma once
// The update check: fetch the signed release feed, prove its signature, and
// decide whether it offers a newer launcher for this platform.
//
// Blocking, and sharing nothing between calls; it runs on the runtime's pool
// for blocking work.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/records.hpp"
#include "update/release.hpp"
#include "update/update_http.hpp"

namespace kel::launcher {

inline constexpr std::size_t kFeedBodyLimit = 10u << 20;

// Where the feed comes from and which key signs it.
struct FeedSource {
  std::string url;
  std::string key_hex;  // the Ed25519 public key, 64 hexadecimal digits
  UpdateHttpOptions http;
};

// The feed of this build: its address, key and certificate file are fixed
// when the launcher is built.
FeedSource built_in_feed();

struct FoundUpdate {
  LauncherRelease release;  // all of its platforms
  UpdateInfo info;
};

// A newer release with a build for this platform, none ("no update"), or the
// user's text of the failure.
using UpdateCheck = std::expected<std::optional<FoundUpdate>, std::string>;

UpdateCheck check_launcher_update(const FeedSource& feed);
UpdateCheck check_launcher_update();

// The steps after the request, on the body of a successful answer: the
// document, the signature, the release, the version and the platform.
UpdateCheck evaluate_feed(std::string_view body, std::string_view key_hex);

}  // namespace kel::launcher
