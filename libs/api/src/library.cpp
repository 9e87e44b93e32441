/*
 * Converts channels and library games to JSON, either as a value of their own or merged into an
 * existing object.
 */
#include "kel/api/library.hpp"

namespace kel {

json::Value write_channel_info(const ChannelInfo& channel) { return json::to_value(channel); }

// Keys of the game replace equal keys in the object and its other keys stay. A value that is not
// an object is discarded first.
void write_library_game_fields(const LibraryGame& game, json::Value& object) {
  json::Value fields = json::to_value(game);
  if (!object.is_object()) object = json::Value::object();
  for (auto& [key, value] : fields.items()) object[key] = std::move(value);
}

json::Value write_library_game(const LibraryGame& game) { return json::to_value(game); }

}  // namespace kel
