/*
 * Turns the text of /proc/<pid>/smaps into memory figures per group, and searches the process list
 * for the processes to measure. read_process_memory parses the mappings, names a group for each,
 * then adds its pages to that group and to the total, so the groups sum to the total. Anonymous
 * memory is recognised by its neighbours, so the mappings must stay in the ascending address order
 * in which the kernel lists them. A process may end between two reads; its files then give empty
 * text, zeros or no mappings instead of an error.
 */
#include "process_memory.hpp"

#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace kel::bench {
namespace {

// glibc's malloc arenas of threads other than the main one: 64 MiB aligned
// reservations (twice the largest mmap threshold), made writable as they grow.
constexpr unsigned long kArenaSpan = 64ul << 20;
constexpr unsigned long kPage = 4096;
// The largest guard area taken to sit below a thread's stack.
constexpr unsigned long kLargestGuard = 1ul << 20;

struct Mapping {
  unsigned long start = 0;
  unsigned long end = 0;
  std::string perms;
  unsigned long offset = 0;
  unsigned long inode = 0;
  std::string path;
  Pages pages;

  bool anonymous() const { return path.empty(); }
  // No read, write or execute right: address space set aside, such as a guard area or the unused
  // rest of an arena.
  bool reserved() const { return perms.starts_with("---"); }
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// strtol skips the blanks after the colon and stops at the unit, so "Rss:   12 kB" gives 12. Lines
// without a unit work too, which thread_count relies on.
long kb_after(const std::string& line) { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); }

std::vector<Mapping> read_smaps(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps");
  std::vector<Mapping> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    // A mapping's header starts with hex digits up to a dash, ahead of the colon in its device
    // number: "7f00-7f10 r-xp 0000 08:01 12 /lib/x". A figure such as "Rss: 12 kB" fails this test
    // and belongs to the latest header.
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon) &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      Mapping m;
      std::istringstream fields(line);
      std::string range, offset, device;
      fields >> range >> m.perms >> offset >> device >> m.inode;
      m.offset = std::stoul(offset, nullptr, 16);
      m.start = std::stoul(range.substr(0, dash), nullptr, 16);
      m.end = std::stoul(range.substr(dash + 1), nullptr, 16);
      // Takes the rest of the line, so a path with spaces stays whole; with nothing left the path
      // stays empty, which marks the mapping as anonymous.
      std::getline(fields >> std::ws, m.path);
      out.push_back(std::move(m));
      continue;
    }
    if (out.empty() || colon == std::string::npos) continue;
    const std::string field = line.substr(0, colon);
    Mapping& m = out.back();
    if (field == "Rss") m.pages.rss = kb_after(line);
    if (field == "Pss") m.pages.pss = kb_after(line);
    if (field == "Private_Clean" || field == "Private_Dirty") m.pages.uss += kb_after(line);
  }
  return out;
}

std::string without_deleted(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string file_group(const std::string& path, const std::string& executable) {
  const std::string name = fs::path(path).filename().string();
  if (path == executable) return "the program's executable";
  if (path.starts_with("/usr/share/fonts/") || name.ends_with(".ttf") || name.ends_with(".otf") ||
      name.ends_with(".ttc"))
    return "font files";
  if (path.starts_with("/var/cache/fontconfig/")) return "fontconfig caches";
  if (name == "icon-theme.cache") return "icon theme caches";
  // Just the file name, so equally named files in different folders share a group.
  return name;
}

// How far past its load address an ELF file's loaded image reaches,
// zero-filled data (.bss) included; none when the file is no ELF file.
std::optional<unsigned long> image_length(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  unsigned long length = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return std::nullopt;
    // p_memsz counts the zero-filled tail that the file itself does not store. A last segment at
    // 0x3000 with a memory size of 0x1800 gives a length of 0x4800.
    if (segment.p_type == PT_LOAD) length = std::max<unsigned long>(length, segment.p_vaddr + segment.p_memsz);
  }
  return length;
}

// Whether the anonymous mapping `i` is the zero-filled data of the file
// mapped right below it: it ends within that file's loaded image. (An
// anonymous mapping that the kernel merged with it reaches further, and
// then all of it counts as other anonymous memory.)
bool is_file_bss(const std::vector<Mapping>& maps, std::size_t i,
                 std::map<std::string, std::optional<unsigned long>>& lengths) {
  // Needs i > 0; groups_of calls this only when a mapping lies directly below.
  const std::string& path = maps[i - 1].path;
  auto known = lengths.find(path);
  // A failed read is remembered as well, so each path is opened at most once per groups_of call.
  if (known == lengths.end()) known = lengths.emplace(path, image_length(without_deleted(path))).first;
  if (!known->second) return false;
  for (std::size_t j = i; j-- > 0;) {
    if (maps[j].path != path || maps[j].offset != 0) continue;
    // Mappings end on page boundaries, so the length is rounded up: 0x4800 becomes 0x5000. The
    // base is the nearest mapping below with this path and file offset 0.
    const unsigned long image_end = maps[j].start + (*known->second + kPage - 1) / kPage * kPage;
    return maps[i].end <= image_end;
  }
  return false;
}

bool arena_head(const std::vector<Mapping>& maps, std::size_t i) {
  const Mapping& m = maps[i];
  if (!m.anonymous() || m.reserved() || m.start % kArenaSpan != 0) return false;
  if (m.end - m.start == kArenaSpan) return true;
  if (i + 1 >= maps.size()) return false;
  const Mapping& rest = maps[i + 1];
  // A partly grown arena is a writable piece and a reserved rest that together span 64 MiB, for
  // example 0x7f0000000000-0x7f0000021000 writable, then reserved up to 0x7f0004000000.
  return rest.start == m.end && rest.anonymous() && rest.reserved() && rest.end - m.start == kArenaSpan;
}

// Every mapping's group; a mapping's name says more than its place, and its
// place (what lies right below it) says what an anonymous mapping is.
std::vector<std::string> groups_of(const std::vector<Mapping>& maps, const std::string& executable) {
  std::vector<std::string> groups(maps.size());
  std::map<std::string, std::optional<unsigned long>> lengths;
  // Marks arena pieces, so that a nearly full arena's small reserved rest is not taken for the
  // guard area of a stack above it.
  std::vector<bool> arena(maps.size(), false);
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    const Mapping* below = i > 0 && maps[i - 1].end == m.start ? &maps[i - 1] : nullptr;
    if (!m.anonymous()) {
      // The suffix has to go before the comparisons, or a memfd's group name would carry it.
      const std::string path = without_deleted(m.path);
      if (path == "[heap]") {
        groups[i] = "heap (brk: the main malloc arena)";
      } else if (path == "[stack]") {
        groups[i] = "main thread's stack";
      } else if (path == "[vdso]" || path == "[vvar]" || path == "[vsyscall]") {
        groups[i] = "kernel pages (vdso, vvar)";
      } else if (path.starts_with("/memfd:")) {
        groups[i] = "memfd " + path.substr(7);
      } else if (path.starts_with("/SYSV") || path.starts_with("/dev/shm/")) {
        groups[i] = "shared memory segments";
      } else if (path.starts_with("[")) {
        groups[i] = path;
      } else {
        groups[i] = file_group(path, executable);
      }
      continue;
    }
    if (arena_head(maps, i)) {
      groups[i] = "malloc arenas of other threads";
      arena[i] = true;
      if (i + 1 < maps.size() && maps[i + 1].start == m.end && maps[i + 1].reserved()) {
        groups[i + 1] = groups[i];
        arena[i + 1] = true;
        // Skips the reserved rest, whose group is already set; visiting it would relabel it as
        // other anonymous memory.
        ++i;
      }
    } else if (below != nullptr && below->anonymous() && below->reserved() && !arena[i - 1] &&
               below->end - below->start <= kLargestGuard && !m.reserved()) {
      // Usable memory directly above a small reserved area. The guard area itself is counted as
      // other anonymous memory.
      groups[i] = "thread stacks";
    } else if (below != nullptr && !below->anonymous() && below->inode != 0 && !m.reserved() &&
               is_file_bss(maps, i, lengths)) {
      // The loop runs upwards, so the file's group below is already known. The inode test keeps
      // out names such as [heap] that have no file behind them.
      groups[i] = groups[i - 1];
    } else {
      groups[i] = "anonymous (other)";
    }
  }
  return groups;
}

int thread_count(pid_t pid) {
  std::istringstream status(read_text(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return static_cast<int>(kb_after(line));
  }
  return 0;
}

std::string comm_of(pid_t pid) {
  std::string name = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : all_processes()) {
    std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    // The name in parentheses may itself hold spaces or a ")", so parsing starts after the last
    // one: "12 (a) b) S 1" leaves "S 1", the state and the parent.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, pid);
  }
  std::vector<pid_t> tree = {root};
  // Goes by index because the vector grows, and may move, during the loop. With 11 and 12 under
  // root 10, and 13 under 11, the result is 10, 11, 12, 13. The root stays in even if it has
  // ended.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

ProcessMemory read_process_memory(pid_t pid) {
  ProcessMemory out;
  out.pid = pid;
  out.name = comm_of(pid);
  out.threads = thread_count(pid);
  std::error_code ec;
  // With the error code, an unreadable link gives an empty path instead of throwing, and no file
  // mapping then matches as the executable.
  const std::string executable = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).string();
  const std::vector<Mapping> maps = read_smaps(pid);
  const std::vector<std::string> groups = groups_of(maps, executable);
  for (std::size_t i = 0; i < maps.size(); ++i) {
    // groups runs parallel to maps, one name per index; mappings with the same name are summed
    // here.
    out.groups[groups[i]] += maps[i].pages;
    out.total += maps[i].pages;
  }
  return out;
}

std::vector<pid_t> other_webkit_processes(const std::vector<pid_t>& mine) {
  std::vector<pid_t> out;
  for (pid_t pid : all_processes()) {
    if (std::find(mine.begin(), mine.end(), pid) != mine.end()) continue;
    // A process that ended since the listing has an empty name and so is not reported.
    if (comm_of(pid).starts_with("WebKit")) out.push_back(pid);
  }
  return out;
}

}  // namespace kel::bench
