/*
 * Finds the process's own cgroup v2 folder, makes job groups beneath it, and watches or kills
 * their members, all by reading and writing the kernel's control files. Making a group locates the
 * parent through two /proc files, clears leftovers there, then creates a folder named after our
 * pid and a counter. That pid later tells another run whether the group's maker still lives. A
 * process joins when its pid is written to the group's cgroup.procs.
 */
#include "control_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "child_exec.hpp"

namespace kel::platform::detail {

namespace {

// A file that cannot be opened gives an empty string, which callers see as having no lines.
std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::expected<void, std::error_code> write_small_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  ssize_t n = ::write(fd, text.data(), text.size());
  // Taken before close, which may overwrite errno.
  auto ec = errno_code();
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return std::unexpected(n < 0 ? ec : std::error_code(EIO, std::generic_category()));
  return {};
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be the number: "12" passes, "12a" and an empty text fail. A minus sign
  // passes for signed types, so callers check the range themselves.
  return ec == std::errc() && ptr == text.data() + text.size();
}

// /proc/self/mountinfo writes blanks and backslashes in paths as octal escapes.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      bool octal = true;
      int value = 0;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = i + k < text.size() ? text[i + k] : 'x';
        if (c < '0' || c > '7') octal = false;
        else value = value * 8 + (c - '0');
      }
      // "\040" gives 4 * 8 = 32, a blank; the loop's own step skips the fourth character. A
      // backslash without three octal digits after it is kept as it stands.
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

constexpr std::string_view kGroupPrefix = "kel-job-";

// Groups left by launchers that have exited (their games ended since) are
// removed; a group that still holds processes cannot be removed and stays.
void remove_abandoned_groups(const std::filesystem::path& parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kGroupPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kGroupPrefix.size());
    pid_t owner = 0;
    // For "kel-job-1234-2" the owner is 1234. Zero or a negative number would make kill address
    // process groups, so such names are skipped.
    if (!parse_number(rest.substr(0, rest.find('-')), owner) || owner <= 0) continue;
    // Signal 0 only probes. EPERM means that the process exists under another user, so only ESRCH
    // lets the removal go on.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::rmdir(entry.path().c_str());
  }
}

std::vector<pid_t> read_group_procs(const std::filesystem::path& group) {
  std::vector<pid_t> pids;
  std::istringstream lines(read_small_file(group / "cgroup.procs"));
  for (std::string line; std::getline(lines, line);) {
    pid_t pid = 0;
    // The kernel lists 0 for a process outside our pid namespace, and kill(0) would hit our own
    // process group.
    if (parse_number(std::string_view(line), pid) && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

std::expected<std::filesystem::path, std::string> own_control_group() {
  std::string own;
  {
    std::istringstream lines(read_small_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("0::")) own = line.substr(3);
  }
  if (own.empty()) return std::unexpected(std::string("the launcher is in no cgroup v2 group"));
  std::istringstream lines(read_small_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    // The number of optional fields before the dash varies, so the file system type is found by
    // counting from the dash.
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto after = split_blanks(std::string_view(line).substr(dash + 3));
    if (after.empty() || after[0] != "cgroup2") continue;
    auto before = split_blanks(std::string_view(line).substr(0, dash));
    if (before.size() < 5) continue;
    std::string root = unescape_mount_path(before[3]);
    std::string point = unescape_mount_path(before[4]);
    std::string rel;
    // A mount may show only part of the hierarchy: with root "/a" and own group "/a/b", the folder
    // is "/b" below the mount point. The added slash keeps "/ab" from matching "/a".
    if (root == "/") rel = own;
    else if (own == root) rel = "/";
    else if (own.starts_with(root + "/")) rel = own.substr(root.size());
    else continue;
    // An absolute right-hand path would replace the mount point, so the leading slash is dropped.
    return std::filesystem::path(point) / std::filesystem::path(rel).relative_path();
  }
  return std::unexpected(std::string("no cgroup v2 hierarchy is mounted"));
}

std::expected<std::filesystem::path, std::string> make_control_group() {
  auto parent = own_control_group();
  if (!parent) return std::unexpected(parent.error());
  remove_abandoned_groups(*parent);
  static std::atomic<unsigned> counter{0};
  // A launcher that had our number before us may have left a group of that
  // name, which its game still holds: the next name is tried then.
  constexpr int kNamesToTry = 100;
  std::error_code failure;
  for (int attempt = 0; attempt < kNamesToTry; ++attempt) {
    auto dir = *parent / (std::string(kGroupPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    failure = errno_code();
    if (failure.value() != EEXIST) break;
  }
  return std::unexpected("cannot make a group under " + parent->string() + ": " + failure.message());
}

std::expected<void, std::error_code> move_into_group(const std::filesystem::path& group, pid_t pid) {
  return write_small_file(group / "cgroup.procs", std::to_string(pid));
}

bool group_populated(const std::filesystem::path& group) {
  std::istringstream lines(read_small_file(group / "cgroup.events"));
  // A group that is gone or unreadable has no such line and counts as not populated.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("populated ")) return line == "populated 1";
  return false;
}

void kill_group(const std::filesystem::path& group) {
  using namespace std::chrono_literals;
  // Success means that the kernel took the request; members may still be exiting on return.
  if (write_small_file(group / "cgroup.kill", "1")) return;
  // Kernels before 5.14 have no cgroup.kill: kill what is listed until the
  // list stays empty (a fork between two reads shows up in the next).
  for (int round = 0; round < 100; ++round) {
    auto pids = read_group_procs(group);
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    // Gives killed processes time to leave the list; 100 rounds bound the pauses to about half a
    // second.
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace kel::platform::detail
