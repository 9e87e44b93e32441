/*
 * Tests build a tree with write_file below a TempDir, which removes it again when it goes out of
 * scope. snapshot turns a tree into a map of strings, reading contents through read_file, so two
 * states of a tree can be compared as plain values.
 */
#pragma once
// Temporary folders and small file helpers for the install engine's tests.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace kel::install::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-engine-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string; on failure path_
    // stays empty.
    char* made = ::mkdtemp(pattern.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    // A folder its owner cannot write to cannot be emptied, so the rights come back first. Errors
    // go to ec because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    // Links are tested first because the two checks below follow them: a link to a file would
    // otherwise be recorded as that file's content.
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    } else if (it->is_directory()) {
      // The trailing slash marks a directory, so even an empty one shows up in a comparison.
      out[rel + "/"] = "";
    }
  }
  return out;
}

}  // namespace kel::install::testing
