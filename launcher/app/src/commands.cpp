/*
 * Registers `app_info` with the dispatcher, to run on the main thread and answer as JSON.
 */
#include "kel/launcher/app_info.hpp"
#include "kel/launcher/dispatcher.hpp"

namespace kel::launcher {

void register_commands(Dispatcher& dispatcher) {
  dispatcher.add("app_info", Runs::on_main_thread,
                 [](App& app, const CommandArgs&) -> CommandResult { return json::to_value(app_info(app)); });
}

}  // namespace kel::launcher
