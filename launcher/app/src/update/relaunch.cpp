#include "update/relaunch.hpp"

#include "clean_environment.hpp"
#include "kel/platform/child_process.hpp"

namespace kel::launcher {

void relaunch(const std::filesystem::path& target) {
  platform::ChildSpec spec;
  spec.program = target;
  const auto cleaned = clean_environment(current_environment());
  spec.environment.emplace(cleaned.begin(), cleaned.end());
  spec.input = platform::ChildStream::inherited();
  spec.output = platform::ChildStream::inherited();
  spec.error = platform::ChildStream::inherited();
  // Detached, so that the new launcher belongs to nobody here and never
  // lingers as our child; a start that fails changes nothing.
  (void)platform::start_detached(spec);
}

}  // namespace kel::launcher
