/*
 * Describes what the client gets back for a single game: fetch_game_detail yields a GameDetail,
 * and fetch_media a MediaFile. The Record specialisations pair JSON keys with member pointers,
 * which makes them the place where a member gets its key. GameDetail nests the LibraryGame of
 * library.hpp, whose own record describes the inner object.
 */
#pragma once
// A game's page: the game with its achievements, and media files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/api/library.hpp"
#include "kel/json/json.hpp"

namespace kel {

struct Achievement {
  std::string id;
  std::string name;
  std::string description;
  bool hidden = false;
  std::optional<std::int64_t> progress_max;  // written as null when none
  std::optional<std::string> icon;           // media hash
  std::int64_t progress = 0;
  std::optional<std::int64_t> unlocked_at;
  friend bool operator==(const Achievement&, const Achievement&) = default;
};

struct GameDetail {
  LibraryGame game;
  std::vector<Achievement> achievements;
  friend bool operator==(const GameDetail&, const GameDetail&) = default;
};

// Has no JSON record here. The bytes may include zeros, so take their length from size() and don't
// treat them as a C string.
struct MediaFile {
  std::string content_type;
  std::string bytes;
  friend bool operator==(const MediaFile&, const MediaFile&) = default;
};

json::Value write_achievement(const Achievement& achievement);

}  // namespace kel

template <>
struct kel::json::Record<kel::Achievement> {
  static constexpr std::string_view name = "Achievement";
  // The optional keys lack omit_if_none(), unlike "last_played_at" in LibraryGame; adding it would
  // turn a written null into a missing key.
  static constexpr auto fields = std::tuple{
      required("id", &kel::Achievement::id),
      required("name", &kel::Achievement::name),
      required("description", &kel::Achievement::description),
      defaulted("hidden", &kel::Achievement::hidden),
      optional("progress_max", &kel::Achievement::progress_max),
      optional("icon", &kel::Achievement::icon),
      defaulted("progress", &kel::Achievement::progress),
      optional("unlocked_at", &kel::Achievement::unlocked_at),
  };
};

template <>
struct kel::json::Record<kel::GameDetail> {
  static constexpr std::string_view name = "GameDetail";
  static constexpr auto fields = std::tuple{
      required("game", &kel::GameDetail::game),
      required("achievements", &kel::GameDetail::achievements),
  };
};
