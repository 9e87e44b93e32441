// play and force_quit: game launching is not part of this build yet.

#include "kel/launcher/commands/command_bodies.hpp"

namespace kel::launcher {

void play_command(const AsyncCall& call) {
  call.finish(std::unexpected(CommandError{"unavailable", "playing games is not available in this build yet"}));
}

CommandResult force_quit_command(App&, const CommandArgs&) {
  return std::unexpected(CommandError{"unavailable", "playing games is not available in this build yet"});
}

}  // namespace kel::launcher
