/*
 * Builds the JSON values for events, local state, updates and the library views. The events and
 * views are put together key by key, while the plainer records go through json::to_value. The
 * larger writers call the smaller ones, so an error or a local state has the same shape wherever
 * it appears.
 */
#include "records.hpp"

namespace kel::launcher {

json::Value write_command_error(const CommandError& error) { return json::to_value(error); }

json::Value write_task_event(const TaskEvent& event) {
  json::Value out = json::Value::object();
  out["game"] = event.game;
  out["kind"] = event.kind;
  // The key is written even without a value, as null, so each event carries the same set of keys.
  out["progress"] = event.progress ? event.progress->to_json() : json::Value(nullptr);
  out["done"] = event.done;
  out["error"] = event.error ? write_command_error(*event.error) : json::Value(nullptr);
  out["damaged"] = event.damaged ? json::to_value(*event.damaged) : json::Value(nullptr);
  return out;
}

json::Value write_game_event(const GameEvent& event) {
  json::Value out = json::Value::object();
  out["game"] = event.game;
  out["running"] = event.running;
  out["exit_code"] = event.exit_code ? json::Value(*event.exit_code) : json::Value(nullptr);
  out["error"] = event.error ? write_command_error(*event.error) : json::Value(nullptr);
  return out;
}

json::Value write_local_state(const LocalState& local) { return json::to_value(local); }

json::Value write_update_info(const UpdateInfo& info) { return json::to_value(info); }

json::Value write_library_entry(const LibraryGame& game, const LocalState& local) {
  json::Value out = json::Value::object();
  // The game's keys go straight into `out`, beside `local`; the detail view nests them under
  // `game` instead.
  write_library_game_fields(game, out);
  out["local"] = write_local_state(local);
  return out;
}

json::Value write_game_detail_view(const GameDetailView& view) {
  json::Value out = json::Value::object();
  out["game"] = write_library_game(view.game);
  json::Value achievements = json::Value::array();
  for (const auto& achievement : view.achievements) achievements.push_back(write_achievement(achievement));
  out["achievements"] = std::move(achievements);
  out["local"] = write_local_state(view.local);
  return out;
}

}  // namespace kel::launcher
