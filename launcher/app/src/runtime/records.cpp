/*
 * Writes the command layer's records through json::to_value, so their keys and order come from
 * each type's field table and change there. The library entry is built by hand instead, to lay the
 * game's keys flat beside `local`.
 */
#include "runtime/records.hpp"

namespace kel::launcher {

json::Value write_command_error(const CommandError& error) { return json::to_value(error); }

json::Value write_task_event(const TaskEvent& event) { return json::to_value(event); }

json::Value write_game_event(const GameEvent& event) { return json::to_value(event); }

json::Value write_local_state(const LocalState& local) { return json::to_value(local); }

json::Value write_update_info(const UpdateInfo& info) { return json::to_value(info); }

json::Value write_library_entry(const LibraryGame& game, const LocalState& local) {
  json::Value out = json::Value::object();
  write_library_game_fields(game, out);
  out["local"] = write_local_state(local);
  return out;
}

json::Value write_game_detail_view(const GameDetailView& view) { return json::to_value(view); }

}  // namespace kel::launcher
