/*
 * Gives the current stage's name and the whole progress value as JSON.
 */
#include "kel/install/progress.hpp"

namespace kel::install {

const char* Progress::stage_name() const {
  return json::Variant<decltype(stage)>::names[stage.index()].data();
}

json::Value Progress::to_json() const { return json::to_value(*this); }

}  // namespace kel::install
