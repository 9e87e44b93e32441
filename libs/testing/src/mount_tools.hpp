#pragma once
// What the mounted test volumes share: finding and running the programs
// that make and serve them, and telling whether a folder is a mount point.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/platform/child_process.hpp"
#include "kel/testing/fuse_volume.hpp"

namespace kel::test_support {

inline FuseMountError unavailable(std::string reason) { return {true, std::move(reason)}; }
inline FuseMountError failed(std::string reason) { return {false, std::move(reason)}; }

// In the folders of PATH and in sbin, which a user's PATH may lack (mkfs.*).
std::optional<std::filesystem::path> find_program(std::string_view name);

// The program, or the failure that names its Debian package.
std::expected<std::filesystem::path, FuseMountError> program(std::string_view name, std::string_view package);

// Runs a program to its end; its output goes to `log`. The exit code, or -1.
int run(const std::filesystem::path& binary, std::vector<std::string> args, const std::filesystem::path& log);

// Whether another file system is mounted on the folder.
bool mounted_at(const std::filesystem::path& mount_point);

// What the kernel or fusermount says when this machine does not let us mount.
bool refused_here(std::string_view log);

// /dev/fuse is there and can be opened.
std::expected<void, FuseMountError> check_fuse_device();

// Unmounts a FUSE mount with fusermount, retrying while it is busy for a
// while and detaching it lazily after that; false when it had to be lazy.
bool fusermount_unmount(const std::filesystem::path& mount_point, const std::filesystem::path& log);

// Waits for a file system's process to end after its unmount; one that does
// not end by itself is asked to, then made to (one caught in a loop of its
// own ignores the asking). false when it had to be signalled.
bool end_server(platform::ChildProcess& server);

}  // namespace kel::test_support
