/*
 * Models the library as a tree: a Library holds games, a game holds channels, and a channel may
 * hold a ReleaseSummary from platform.hpp. The records below map that tree to JSON keys, and the
 * write functions turn channels and games into JSON values. The writers are declared apart from
 * the records, so check both when a key changes.
 */
#pragma once
// The library of games the account may see, with their channels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/api/platform.hpp"
#include "kel/json/json.hpp"

namespace kel {

// A channel can exist without a release; its JSON then has only "name", with no null "release".
struct ChannelInfo {
  std::string name;
  std::optional<ReleaseSummary> release;  // left out when none
  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// Equality compares the channels in order, so the same channels in another order make two games
// unequal.
struct LibraryGame {
  std::string id;
  std::string title;
  std::string description;
  std::vector<ChannelInfo> channels;
  std::int64_t playtime_seconds = 0;
  std::optional<std::int64_t> last_played_at;  // left out when none
  std::uint32_t achievements_unlocked = 0;
  std::uint32_t achievements_total = 0;
  friend bool operator==(const LibraryGame&, const LibraryGame&) = default;
};

struct Library {
  std::vector<LibraryGame> games;
  friend bool operator==(const Library&, const Library&) = default;
};

json::Value write_channel_info(const ChannelInfo& channel);
// Adds the game's keys to an object the caller has opened (and may extend,
// e.g. with `local`).
void write_library_game_fields(const LibraryGame& game, json::Value& object);
json::Value write_library_game(const LibraryGame& game);

}  // namespace kel

template <>
struct kel::json::Record<kel::ChannelInfo> {
  static constexpr std::string_view name = "ChannelInfo";
  static constexpr auto fields = std::tuple{
      required("name", &kel::ChannelInfo::name),
      optional("release", &kel::ChannelInfo::release).omit_if_none(),
  };
};

template <>
struct kel::json::Record<kel::LibraryGame> {
  static constexpr std::string_view name = "LibraryGame";
  // A game without "playtime_seconds" reads as 0 seconds played, whereas "id", "title" and
  // "channels" have no such fallback.
  static constexpr auto fields = std::tuple{
      required("id", &kel::LibraryGame::id),
      required("title", &kel::LibraryGame::title),
      defaulted("description", &kel::LibraryGame::description),
      required("channels", &kel::LibraryGame::channels),
      defaulted("playtime_seconds", &kel::LibraryGame::playtime_seconds),
      optional("last_played_at", &kel::LibraryGame::last_played_at).omit_if_none(),
      defaulted("achievements_unlocked", &kel::LibraryGame::achievements_unlocked),
      defaulted("achievements_total", &kel::LibraryGame::achievements_total),
  };
};

template <>
struct kel::json::Record<kel::Library> {
  static constexpr std::string_view name = "Library";
  // The list sits under a key, so an empty library is {"games": []} and not a bare [].
  static constexpr auto fields = std::tuple{
      required("games", &kel::Library::games),
  };
};
