#pragma once
// The bodies of the twenty commands. The dispatcher has checked each
// command's arguments against its table row (command_table.cpp) before the
// body runs. Inline bodies run on the main thread and answer by returning;
// asynchronous bodies run on the runtime and answer through their call.

#include <string>

#include "kel/api/game_detail.hpp"
#include "kel/launcher/dispatcher.hpp"

namespace kel::launcher {

// settings_commands.cpp
CommandResult app_info_command(App& app, const CommandArgs& args);
CommandResult set_install_root_command(App& app, const CommandArgs& args);
CommandResult save_game_settings_command(App& app, const CommandArgs& args);
// open_path_command.cpp
CommandResult open_path_command(App& app, const CommandArgs& args);

// install_commands.cpp
void install_command(const AsyncCall& call);
CommandResult verify_command(App& app, const CommandArgs& args);
CommandResult uninstall_command(App& app, const CommandArgs& args);
CommandResult cancel_command(App& app, const CommandArgs& args);

// sign_in_commands.cpp
void invite_preview_command(const AsyncCall& call);
void login_command(const AsyncCall& call);
void redeem_command(const AsyncCall& call);
void logout_command(const AsyncCall& call);

// library_commands.cpp
void library_command(const AsyncCall& call);

// detail_commands.cpp
void game_detail_command(const AsyncCall& call);
void media_command(const AsyncCall& call);
// "data:{content type};base64,{bytes}".
std::string media_data_url(const MediaFile& file);

// play_commands.cpp
void play_command(const AsyncCall& call);
CommandResult force_quit_command(App& app, const CommandArgs& args);

// update_commands.cpp
void check_update_command(const AsyncCall& call);
void apply_update_command(const AsyncCall& call);

// net_commands.cpp
void net_test_command(const AsyncCall& call);

}  // namespace kel::launcher
