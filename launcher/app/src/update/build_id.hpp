#pragma once
// The GNU build ID that the linker writes into every program (--build-id):
// the identity of one build, read from this process's own program in memory
// and from a program's file.

#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace kel::launcher {

// The build ID of the program this process runs (not of the loader or of a
// library), as raw bytes; none when it was linked without one.
std::optional<std::string> own_build_id();

// The build ID in the ELF file open on `fd`; none when the file is not a
// 64-bit ELF file of this machine or has no build ID. A read that fails is
// the system's error.
std::expected<std::optional<std::string>, std::error_code> file_build_id(int fd);

}  // namespace kel::launcher
