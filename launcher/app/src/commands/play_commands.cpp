// play and force_quit.

#include "commands/command_bodies.hpp"
#include "play/play.hpp"

namespace kel::launcher {

void play_command(const AsyncCall& call) {
  // The start waits for the session request, so all of it runs on the
  // blocking pool; its other steps are short.
  call.blocking([app = &call.app(), id = call.args().text("id")] { return start_game(*app, id); },
                [call](std::expected<void, CommandError> started) {
                  if (started) call.finish(json::Value(nullptr));
                  else call.finish(std::unexpected(Rejection(std::move(started.error()))));
                });
}

CommandResult force_quit_command(App& app, const CommandArgs& args) {
  force_quit(app, args.text("id"));
  return json::Value(nullptr);
}

}  // namespace kel::launcher
