#pragma once
// The catalogue: users, codes, games and releases that the server answers
// with, read from catalogue.json in a folder (the README describes the keys).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kel/devserver/catalogue_records.hpp"

namespace kel::devserver {

enum class BlobEncoding { Auto, Zstd, None };
enum class PatchKind { ZstdPrefix, Bsdiff };
std::string_view patch_kind_text(PatchKind kind);

struct CatalogueBuild {
  std::string platform;
  std::filesystem::path dir;  // absolute, inside the catalogue folder
  std::string exe;
  std::vector<std::string> args;
};

struct CatalogueRelease {
  std::int64_t id = 0;
  std::string game;
  std::string version;
  std::string notes;
  std::int64_t created_at = 0;
  std::vector<std::string> channels;
  BlobEncoding blob_encoding = BlobEncoding::Auto;
  std::vector<PatchKind> patch_formats{PatchKind::ZstdPrefix, PatchKind::Bsdiff};
  std::vector<CatalogueBuild> builds;
};

struct Catalogue {
  std::filesystem::path root;
  std::vector<CatalogueUser> users;
  std::vector<CatalogueCode> codes;
  std::vector<CatalogueGame> games;
  std::vector<CatalogueRelease> releases;  // sorted by id

  const CatalogueGame* find_game(std::string_view id) const;
  const CatalogueRelease* find_release(std::int64_t id) const;
};

// Reads DIR/catalogue.json and checks its references (games, channels,
// release folders, icons). Fails with a text that names the bad entry.
std::expected<Catalogue, std::string> load_catalogue(const std::filesystem::path& dir);

}  // namespace kel::devserver
