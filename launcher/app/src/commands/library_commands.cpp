// library: the server's games, each with the launcher's local state added.

#include "kel/api/api_client.hpp"
#include "commands/command_bodies.hpp"
#include "commands/local_state.hpp"

namespace kel::launcher {

void library_command(const AsyncCall& call) {
  call.blocking([api = api_client_snapshot(call.app())] { return fetch_library(api); },
                [call](ApiResult<Library> library) {
                  if (!library) return call.finish(std::unexpected(command_error_from_api(library.error())));
                  // One hold of the App lock per game, not one for the list.
                  json::Value entries = json::Value::array();
                  for (const auto& game : library->games)
                    entries.push_back(write_library_entry(game, local_state(call.app(), game)));
                  call.finish(std::move(entries));
                });
}

}  // namespace kel::launcher
