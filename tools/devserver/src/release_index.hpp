#pragma once
// Indexes one platform build of a release: every regular file under its
// folder with its relative path, digest, size and exec bit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "kel/base/sha256.hpp"

namespace kel::devserver {

struct IndexedFile {
  std::string path;  // "/"-separated, relative to the build folder
  Sha256 sha256;
  std::uint64_t size = 0;
  bool exec = false;
  std::filesystem::path source;  // the file on disk
};

struct IndexedBuild {
  std::int64_t release_id = 0;
  std::string game;
  std::string platform;
  std::string exe;
  std::vector<std::string> args;
  std::vector<IndexedFile> files;  // sorted by path
  std::uint64_t total_size = 0;

  const IndexedFile* find(std::string_view path) const;
};

// Fails on a symbolic link or special file in the folder, and when the exe
// is not one of the files.
std::expected<IndexedBuild, std::string> index_build(const CatalogueRelease& release, const CatalogueBuild& build);

}  // namespace kel::devserver
