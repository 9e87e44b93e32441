#pragma once
// What a folder holds, as a value that tests compare before and after.

#include <filesystem>
#include <map>
#include <string>

#include "kel/testing/temp_dir.hpp"

namespace kel::test_support {

// Every regular file below `root` (".kel" left out) with its content, every
// folder with an empty value, and every link with its target, keyed by
// "/"-separated relative path (a folder's ending in "/").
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

}  // namespace kel::test_support
