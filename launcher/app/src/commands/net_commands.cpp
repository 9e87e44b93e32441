// net_test: the network self-test is not part of this build yet.

#include "kel/launcher/commands/command_bodies.hpp"

namespace kel::launcher {

void net_test_command(const AsyncCall& call) {
  call.finish(
      std::unexpected(CommandError{"unavailable", "the network test is not available in this build yet"}));
}

}  // namespace kel::launcher
