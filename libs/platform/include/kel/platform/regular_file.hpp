#pragma once
// Opening and reading the files that the launcher keeps for itself (its
// settings and sign-in, an install folder's state and journal) and the files
// that it finds in an install folder. Anything may stand at such a path: a
// FIFO blocks a plain open or read for ever, a device or a huge sparse file
// hands out bytes without end. So the open never waits, only a regular file
// is taken, and a whole read stops at a bound far above any real file of its
// kind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kel/platform/unique_fd.hpp"

namespace kel::platform {

// Opens `path` (following links) for reading; anything but a regular file
// gives IoErrc::not_regular_file.
std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path);
// The same beneath `dirfd`, never through a link (see open_beneath).
std::expected<UniqueFd, std::error_code> open_regular_beneath(int dirfd, std::string_view rel);

// The whole content of an open file of at most `limit` bytes; a longer one
// gives IoErrc::too_large, found from its size before anything is read.
std::expected<std::string, std::error_code> read_whole(int fd, std::size_t limit);

// Opens as above, then reads the whole file.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t limit);
std::expected<std::string, std::error_code> read_regular_beneath(int dirfd, std::string_view rel, std::size_t limit);

}  // namespace kel::platform
