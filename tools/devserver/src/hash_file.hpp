#pragma once
// SHA-256 and length of a file through one buffer per thread, so that
// hashing thousands of files at start-up allocates nothing per file.

#include <expected>
#include <filesystem>
#include <system_error>

#include "kel/base/sha256.hpp"

namespace kel::devserver {

std::expected<FileDigest, std::error_code> hash_file(const std::filesystem::path& path);

}  // namespace kel::devserver
