// The twenty commands of the launcher: name, argument keys with their JSON
// types in the order they are read, and where each runs (an inline body on
// the main thread, an asynchronous one on the runtime).

#include "commands/command_bodies.hpp"

namespace kel::launcher {

void register_commands(Dispatcher& dispatcher) {
  constexpr ArgSpec id{"id", ArgType::string};
  constexpr ArgSpec path{"path", ArgType::string};
  const CommandSpec table[] = {
      {"app_info", {}, InlineBody(app_info_command)},
      {"set_install_root", {path}, InlineBody(set_install_root_command)},
      {"save_game_settings", {id, {"settings", ArgType::game_settings}}, InlineBody(save_game_settings_command)},
      {"open_path", {path}, InlineBody(open_path_command)},
      {"force_quit", {id}, InlineBody(force_quit_command)},
      {"verify", {id, {"repair", ArgType::boolean}}, InlineBody(verify_command)},
      {"uninstall", {id}, InlineBody(uninstall_command)},
      {"cancel", {id}, InlineBody(cancel_command)},
      {"install", {id}, AsyncBody(install_command)},
      {"invite_preview", {{"code", ArgType::string}}, AsyncBody(invite_preview_command)},
      {"login", {{"username", ArgType::string}, {"password", ArgType::string}}, AsyncBody(login_command)},
      {"redeem",
       {{"code", ArgType::string},
        {"username", ArgType::string},
        {"password", ArgType::string},
        {"displayName", ArgType::string}},
       AsyncBody(redeem_command)},
      {"logout", {}, AsyncBody(logout_command)},
      {"library", {}, AsyncBody(library_command)},
      {"game_detail", {id}, AsyncBody(game_detail_command)},
      {"media", {{"sha", ArgType::string}}, AsyncBody(media_command)},
      {"play", {id}, AsyncBody(play_command)},
      {"check_update", {}, AsyncBody(check_update_command)},
      {"apply_update", {}, AsyncBody(apply_update_command)},
      {"net_test", {}, AsyncBody(net_test_command)},
  };
  for (const CommandSpec& command : table) dispatcher.add(command);
}

}  // namespace kel::launcher
