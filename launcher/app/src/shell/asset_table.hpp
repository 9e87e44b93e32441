#pragma once
// The embedded front-end files and how a request for one is answered.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kel/launcher/webview_module.hpp"
#include "kel/web/embedded_assets.hpp"

namespace kel::launcher {

class AssetTable {
 public:
  AssetTable(std::span<const web::EmbeddedFile> files, std::span<const std::string_view> script_hashes)
      : files_(files), script_hashes_(script_hashes) {}
  // The files the build embedded into this program.
  static const AssetTable& embedded();

  // Exact key match.
  const web::EmbeddedFile* find(std::string_view key) const;
  // CSP sources of every script, added to every page's "script-src".
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::span<const web::EmbeddedFile> files_;
  std::span<const std::string_view> script_hashes_;
};

// The brotli stream of a file, decompressed whole.
std::expected<std::string, std::string> decompress_asset(const web::EmbeddedFile& file);

// The page's policy: the configured directives, then "script-src" with 'self'
// and the scripts' hashes.
std::string content_security_policy(const AssetTable& table);

// "text/html" for .html, "text/css", "text/javascript", "image/svg+xml";
// "application/octet-stream" for anything else.
std::string_view content_type_for(std::string_view key);

// "/" and "" stand for "/index.html"; HTML answers carry the policy header;
// an unknown path gets 404.
SchemeResponse serve_asset(const AssetTable& table, std::string_view path);

}  // namespace kel::launcher
