#pragma once
// The front end's build output as the build embeds it: each file stored as one
// brotli stream, plus the CSP sources of its scripts, computed at build time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kel::web {

struct EmbeddedFile {
  std::string_view key;                // request path, e.g. "/index.html"
  std::span<const std::uint8_t> stored;  // brotli stream
  std::size_t plain_size;
};

// Sorted by key.
std::span<const EmbeddedFile> embedded_files();
// "'sha256-<base64>'" of every script file's served bytes; applies to every page.
std::span<const std::string_view> embedded_script_hashes();

}  // namespace kel::web
