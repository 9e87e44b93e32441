/*
 * Answers a request path from files embedded as brotli streams. serve_asset drives the rest: it
 * settles the key, finds the file, unpacks it, takes the content type from the extension and, for
 * HTML, adds the policy built from the table's script hashes. Nothing unpacked is kept, so each
 * request decompresses its file again.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include <fmt/format.h>

namespace kel::launcher {

const AssetTable& AssetTable::embedded() {
  static const AssetTable table(web::embedded_files(), web::embedded_script_hashes());
  return table;
}

const web::EmbeddedFile* AssetTable::find(std::string_view key) const {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const web::EmbeddedFile& f) { return f.key == key; });
  return it == files_.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> decompress_asset(const web::EmbeddedFile& file) {
  std::string out(file.plain_size, '\0');
  std::size_t size = out.size();
  // `size` goes in as the room in `out` and comes back as the bytes written. A stream longer than
  // plain_size fails for lack of room; a shorter one is caught by the size comparison below.
  auto result = BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size)
    return std::unexpected(fmt::format("the embedded file {} is damaged", file.key));
  return out;
}

std::string content_security_policy(const AssetTable& table) {
  // The page opens no connection of its own: its only way out is the host's
  // message handler, which is not a network request.
  std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'none'; "
      "script-src 'self'";
  // The hashes go in while script-src is still the last directive; after the next ';' they would
  // belong to another one.
  for (auto hash : table.script_hashes()) {
    policy += ' ';
    policy += hash;
  }
  // No <base> may move relative links elsewhere, no form may submit to any
  // address, and no plug-in content may load.
  policy += "; base-uri 'none'; form-action 'none'; object-src 'none'";
  return policy;
}

std::string_view content_type_for(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

SchemeResponse serve_asset(const AssetTable& table, std::string_view path) {
  std::string_view key = path.empty() || path == "/" ? std::string_view("/index.html") : path;
  const web::EmbeddedFile* file = table.find(key);
  if (file == nullptr) return SchemeResponse{404, "text/plain", {}, "not found"};
  auto body = decompress_asset(*file);
  // Reached only for a file the table lists, so damaged embedded data answers 500 and stays
  // distinct from an unknown path.
  if (!body) return SchemeResponse{500, "text/plain", {}, body.error()};
  SchemeResponse response{200, std::string(content_type_for(key)), {}, std::move(*body)};
  if (key.ends_with(".html")) response.headers.emplace_back("Content-Security-Policy", content_security_policy(table));
  return response;
}

}  // namespace kel::launcher
