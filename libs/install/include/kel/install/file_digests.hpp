#pragma once
// Files of an install folder with their digests.

#include <map>
#include <string>

#include "kel/base/sha256.hpp"

namespace kel::install {

// "/"-separated relative path in the install folder -> the digest the file
// holds (a scan) or is believed to hold (a previous state).
using FileDigests = std::map<std::string, Sha256>;

}  // namespace kel::install
