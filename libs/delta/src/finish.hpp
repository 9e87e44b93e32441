#pragma once
// The common last step of every decode: hash finished, data on the disk, file closed.

#include <expected>
#include <system_error>

#include "kel/delta/decode.hpp"

namespace kel::delta {

std::expected<Output, std::error_code> finish_output(HashingWriter&& writer);

}  // namespace kel::delta
