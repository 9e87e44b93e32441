#pragma once
// Writes a devserver catalogue folder from a description, for tests that
// need games, releases and accounts of their own. Release files are written
// under DIR/releases/{id}/{platform}/ and media files under DIR/media/.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kel/devserver/catalogue_records.hpp"

namespace kel::devserver::testing {

struct FileDesc {
  std::string path;  // "/"-separated, relative
  std::string content;
  bool exec = false;
  // When set, the file is copied from here and `content` is ignored.
  std::optional<std::filesystem::path> copy_from;
};

struct BuildDesc {
  std::string platform = "linux-x64";
  std::string exe;
  std::vector<std::string> args;
  std::vector<FileDesc> files;
};

struct ReleaseDesc {
  std::int64_t id = 0;
  std::string game;
  std::string version;
  std::string notes;
  std::int64_t created_at = 1700000000;
  std::vector<std::string> channels;
  std::string blob_encoding = "auto";  // "auto", "zstd" or "none"
  std::vector<std::string> patch_formats{"zstd-prefix", "bsdiff"};
  std::vector<BuildDesc> builds;
};

// The records of accounts, codes and games are the devserver's own.
using AchievementDesc = CatalogueAchievement;
using GameDesc = CatalogueGame;
using UnlockDesc = AchievementProgress;
using PlayDesc = PlayRecord;
using UserDesc = CatalogueUser;
using CodeDesc = CatalogueCode;

struct CatalogueDesc {
  std::vector<UserDesc> users;
  std::vector<CodeDesc> codes;
  std::vector<GameDesc> games;
  std::vector<ReleaseDesc> releases;
  std::vector<FileDesc> media;
};

// Creates DIR (and its parents) and writes the catalogue into it.
std::expected<void, std::string> write_catalogue(const std::filesystem::path& dir, const CatalogueDesc& desc);

// A small catalogue to start from: user "tester" (password "secret"), game
// "game" with channels "stable" and "beta", and no release.
CatalogueDesc basic_catalogue();

}  // namespace kel::devserver::testing
