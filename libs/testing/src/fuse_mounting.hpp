#pragma once
// What every FUSE volume of the tests does to come and go: find the
// programs, tell "this machine does not let us mount" from a real failure,
// wait for the mount, and unmount and end the file system's process.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/platform/child_process.hpp"
#include "kel/testing/fuse_volume.hpp"

namespace kel::test_support::fuse_mounting {

// A file system process on a loaded machine can take a while to answer.
inline constexpr auto kMountTimeout = std::chrono::seconds(60);
inline constexpr auto kUnmountTimeout = std::chrono::seconds(30);
inline constexpr auto kPollInterval = std::chrono::milliseconds(10);

inline FuseMountError unavailable(std::string reason) { return {true, std::move(reason)}; }
inline FuseMountError failed(std::string reason) { return {false, std::move(reason)}; }

// In PATH, or in sbin, which a user's PATH may lack.
std::optional<std::filesystem::path> find_program(std::string_view name);
std::expected<std::filesystem::path, FuseMountError> program(std::string_view name, std::string_view package);
// Runs a program to its end; its output goes to `log`. The exit code, or -1.
int run(const std::filesystem::path& binary, std::vector<std::string> args, const std::filesystem::path& log);
// Whether /dev/fuse is there and can be opened.
std::expected<void, FuseMountError> check_device();
bool mounted_at(const std::filesystem::path& mount_point);
// Waits until the started process has mounted the volume; the failure tells
// a machine that refuses mounting (unavailable) from a broken start.
std::expected<void, FuseMountError> wait_for_mount(platform::ChildProcess& server,
                                                   const std::filesystem::path& mount_point,
                                                   const std::filesystem::path& log);
// Unmounts, lazily when it stays busy; false when it had to be lazy.
bool unmount_volume(const std::filesystem::path& mount_point, const std::filesystem::path& log);
// Waits until the file system's process ends, asking and then making it;
// false when it had to be asked.
bool end_process(platform::ChildProcess& server);

}  // namespace kel::test_support::fuse_mounting
