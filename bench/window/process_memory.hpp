#pragma once
// The memory of a process tree from /proc/<pid>/smaps, each mapping put in a
// group that says what it holds: a library or other mapped file (with the
// library's zero-filled data after it), the brk heap, the main thread's
// stack, other threads' stacks, glibc's per-thread malloc arenas, shared
// memory, or other anonymous memory.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kel::bench {

// Kilobytes, as /proc gives them.
struct Pages {
  long rss = 0;
  long pss = 0;  // shared pages split among every process that maps them
  long uss = 0;  // private pages only: Private_Clean + Private_Dirty
  Pages& operator+=(const Pages& other) {
    rss += other.rss;
    pss += other.pss;
    uss += other.uss;
    return *this;
  }
};

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;  // comm
  int threads = 0;
  Pages total;
  std::map<std::string, Pages> groups;
};

// `root` and every process under it, root first.
std::vector<pid_t> process_tree(pid_t root);

// One process's mappings, grouped; empty name when the process is gone.
ProcessMemory read_process_memory(pid_t pid);

// Processes on this machine whose name starts with "WebKit" (web, network
// and other helper processes of any WebKitGTK program), except `mine`.
std::vector<pid_t> other_webkit_processes(const std::vector<pid_t>& mine);

}  // namespace kel::bench
