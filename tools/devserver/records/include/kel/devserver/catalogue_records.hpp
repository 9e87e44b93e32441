#pragma once
// The catalogue's records of accounts, codes and games, as the devserver reads
// them from catalogue.json and as tests describe them to the catalogue writer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel::devserver {

struct PlayRecord {
  std::string game;
  std::int64_t playtime_seconds = 0;
  std::optional<std::int64_t> last_played_at;
};

struct AchievementProgress {
  std::string game;
  std::string achievement;
  std::optional<std::int64_t> unlocked_at;
  std::int64_t progress = 0;
};

struct CatalogueUser {
  std::int64_t id = 0;
  std::string username;
  std::string password;
  std::string display_name;
  bool is_admin = false;
  std::optional<std::vector<std::string>> games;  // none: every game
  std::vector<PlayRecord> play;
  std::vector<AchievementProgress> achievements;
};

struct CatalogueCode {
  std::string code;
  bool reset = false;
  std::optional<std::string> preset_username;
  std::vector<std::string> games;
};

struct CatalogueAchievement {
  std::string id;
  std::string name;
  std::string description;
  bool hidden = false;
  std::optional<std::int64_t> progress_max;
  std::optional<std::string> icon;  // file name inside the media folder
};

struct CatalogueGame {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> channels;
  std::vector<CatalogueAchievement> achievements;
};

}  // namespace kel::devserver
