// check_update and apply_update: the launcher's update of itself is not part
// of this build yet.

#include "kel/launcher/commands/command_bodies.hpp"

namespace kel::launcher {

void check_update_command(const AsyncCall& call) {
  call.finish(
      std::unexpected(CommandError{"unavailable", "launcher updates are not available in this build yet"}));
}

void apply_update_command(const AsyncCall& call) {
  call.finish(
      std::unexpected(CommandError{"unavailable", "launcher updates are not available in this build yet"}));
}

}  // namespace kel::launcher
