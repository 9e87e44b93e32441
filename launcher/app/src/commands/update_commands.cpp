// check_update and apply_update: the launcher's update of itself from the
// feed, key and certificate file built into this launcher.

#include "commands/command_bodies.hpp"
#include "update/update_steps.hpp"

namespace kel::launcher {

void check_update_command(const AsyncCall& call) { check_update(call, built_in_deployment()); }

void apply_update_command(const AsyncCall& call) { apply_update(call, built_in_deployment()); }

}  // namespace kel::launcher
