#pragma once
// The owned file descriptor of every layer; it lives with the platform layer,
// which is beneath everything else and needs it too.

#include "kel/platform/unique_fd.hpp"

namespace kel {

using platform::UniqueFd;

}  // namespace kel
