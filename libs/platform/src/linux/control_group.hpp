#pragma once
// cgroup v2 groups for games' jobs: made under the launcher's own group. The
// kernel puts every process that a member starts into the same group, and no
// call of the game (setsid, setpgid, double fork) takes a process out of it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kel::platform::detail {

// The folder of the launcher's own cgroup v2 group, or why there is none.
std::expected<std::filesystem::path, std::string> own_control_group();

// A new empty group under the launcher's own (groups that launchers before us
// left empty are removed on the way), or why none can be made.
std::expected<std::filesystem::path, std::string> make_control_group();

// Moves a process into the group.
std::expected<void, std::error_code> move_into_group(const std::filesystem::path& group, pid_t pid);

// Whether a live process is left in it ("cgroup.events"; zombies are not).
bool group_populated(const std::filesystem::path& group);

// Kills every process of the group. Failures are ignored.
void kill_group(const std::filesystem::path& group);

}  // namespace kel::platform::detail
