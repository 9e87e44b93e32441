/*
 * Fetches the release feed into memory and judges it. check_launcher_update() has update_get fill
 * a FeedBody, then evaluate_feed() parses the signed envelope, verifies its payload with the key,
 * parses the release inside and compares versions. A step that fails ends the check with a text,
 * whereas a version that is not newer, or has no build for this platform, gives none.
 */
#include "update/feed_check.hpp"

#include <fmt/format.h>

#include "kel/base/version.hpp"
#include "kel/http/memory_body.hpp"
#include "kel/launcher/build_settings.hpp"
#include "update/signed_payload.hpp"
#include "update/version_compare.hpp"

namespace kel::launcher {
namespace {

// Keeps the body in memory up to the feed's limit.
class FeedBody final : public UpdateSink {
 public:
  bool open(const http::Head& head) override { return body_.open(head); }
  bool write(std::string_view bytes) override { return body_.write(bytes); }
  std::string failure() const override {
    return fmt::format("the response body is larger than request limit: {}", kFeedBodyLimit);
  }
  const std::string& text() { return body_.text(); }

 private:
  http::MemoryBody body_{kFeedBodyLimit};
};

}  // namespace

FeedSource built_in_feed() { return FeedSource{KEL_FEED_URL, KEL_FEED_KEY, UpdateHttpOptions{KEL_FEED_CA_FILE}}; }

UpdateCheck evaluate_feed(std::string_view body, std::string_view key_hex) {
  auto manifest = json::read_json<SignedManifest>(body);
  if (!manifest) return std::unexpected(fmt::format("json: {}", manifest.error().display()));

  auto payload = verified_payload(*manifest, key_hex);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // Only bytes whose signature verified are ever read as a release.
  auto release = json::read_json<LauncherRelease>(*payload);
  if (!release) return std::unexpected(release.error().display());

  if (!version_newer(release->version, kLauncherVersion)) return std::nullopt;
  auto build = release->platforms.find(kThisPlatform);
  if (build == release->platforms.end()) return std::nullopt;
  // Must come before the release is moved from: `build` points into its platforms, and the version
  // and notes are copied from it.
  UpdateInfo info{release->version, release->notes, build->second.size, false};
  return FoundUpdate{std::move(*release), std::move(info)};
}

UpdateCheck check_launcher_update(const FeedSource& feed) {
  FeedBody body;
  // Returning here keeps a partly received body from being evaluated.
  if (auto fetched = update_get(feed.url, feed.http, body); !fetched) return std::unexpected(std::move(fetched.error()));
  return evaluate_feed(body.text(), feed.key_hex);
}

UpdateCheck check_launcher_update() { return check_launcher_update(built_in_feed()); }

}  // namespace kel::launcher
