#pragma once
// Temporary folders and small file helpers for the install engine's tests.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "kel/testing/temp_dir.hpp"

namespace kel::install::testing {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Every regular file below `root` (".kel" left out) with its content, and
// every link with its target, keyed by "/"-separated relative path.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root, bool with_engine = false) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = it->path().lexically_relative(root).generic_string();
    if (!with_engine && (rel == ".kel" || rel.starts_with(".kel/"))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    }
  }
  return out;
}

}  // namespace kel::install::testing
