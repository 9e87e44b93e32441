#include "update/relaunch.hpp"

#include <fmt/format.h>

#include "play/clean_environment.hpp"
#include "kel/base/io_error.hpp"
#include "kel/platform/child_process.hpp"

namespace kel::launcher {

std::expected<void, std::string> relaunch(const std::filesystem::path& target) {
  platform::ChildSpec spec;
  spec.program = target;
  const auto cleaned = clean_environment(current_environment());
  spec.environment.emplace(cleaned.begin(), cleaned.end());
  spec.input = platform::ChildStream::inherited();
  spec.output = platform::ChildStream::inherited();
  spec.error = platform::ChildStream::inherited();
  // Detached, so that the new launcher belongs to nobody here and never
  // lingers as our child; exec's own error comes back before this returns.
  if (auto started = platform::start_detached(spec); !started)
    return std::unexpected(fmt::format("the new launcher did not start ({}): {}", target.string(),
                                       io_error_text(started.error())));
  return {};
}

}  // namespace kel::launcher
