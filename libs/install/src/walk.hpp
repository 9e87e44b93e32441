#pragma once
// Listing the files of an install folder: regular files only, never through a
// symbolic link, without the engine's own top-level ".kel".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kel::install {

struct ListedFile {
  std::string path;  // "/"-separated, relative to the install folder
  std::uint64_t size = 0;
  friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

// Appends the files of `dir` ("/"-separated below the open install folder
// `root_fd`, or empty for the install folder itself) and of its subfolders.
// Names the path rules refuse are left out; so are links, devices, sockets
// and pipes, which are no game files and could block a reader.
std::expected<void, std::error_code> walk_install_dir(int root_fd, std::string_view dir,
                                                      std::vector<ListedFile>& out);

// A file name from the disk as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string name_to_text(std::string_view raw);

}  // namespace kel::install
