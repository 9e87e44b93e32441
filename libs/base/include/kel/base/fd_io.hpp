#pragma once
// The EINTR retry and the write-all loop of every layer; they live with the
// platform layer, which is beneath everything else and needs them too.

#include "kel/platform/fd_io.hpp"

namespace kel {

using platform::retry_on_eintr;
using platform::write_all;

}  // namespace kel
