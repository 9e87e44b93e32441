/*
 * Each function returns a copy made inside its with_state callback, not a reference into AppState.
 */
#include "kel/launcher/app.hpp"

namespace kel::launcher {

ApiClient api_client_snapshot(App& app) {
  return app.with_state([](AppState& s) { return s.api; });
}

Settings settings_snapshot(App& app) {
  return app.with_state([](AppState& s) { return s.settings; });
}

}  // namespace kel::launcher
