/*
 * Converts an achievement to its JSON value through the generic record writer.
 */
#include "kel/api/game_detail.hpp"

namespace kel {

json::Value write_achievement(const Achievement& achievement) { return json::to_value(achievement); }

}  // namespace kel
