// Starts a game as the launcher does, under a system-call filter that
// answers close_range as older kernels do, while this program holds open
// files that are not close-on-exec, and lists what the game (and its keeper)
// hold open.
//
//   old_kernel_probe MODE HOW [no-proc] [script=FOLDER]
//     MODE: "enosys" (no close_range, before Linux 5.9) or "einval" (close_range
//           without its close-on-exec flag, Linux 5.9 and 5.10)
//     HOW:  "control" (a control-group job), "keeper" (a process-group job) or
//           "child" (a plain child process)
//     no-proc: /proc is hidden from this program and what it starts
//     script=FOLDER: the game is a "#!" script in FOLDER, run from its open
//           file in that open folder as the launcher runs games; it execs
//           sleep, which keeps only what the script was given
//
// Writes one line a descriptor: "leaked TARGET" for each of ours, then
// "game FD TARGET" and "keeper FD TARGET". Exits 0 when the game was started
// and ended, 77 when no control group can be made here, other codes when
// the set-up failed (7: the game never went to sleep).

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kel/platform/process_job.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

#if defined(__x86_64__)
#define PROBE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define PROBE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

using namespace kel::platform;

namespace {

bool install_filter(bool refuse_flag_only) {
  // The low half of the third argument (the flags), on a little-endian machine.
  constexpr unsigned kFlagsArgument = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PROBE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (refuse_flag_only) {
    program.insert(program.end(), {
                                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsArgument),
                                      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLOSE_RANGE_CLOEXEC, 0, 1),
                                      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
                                      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                                  });
  } else {
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return false;
  // The filter answers as it should: descriptors far above any open one.
  errno = 0;
  const long with_flag = ::syscall(SYS_close_range, 60000U, 60001U, CLOSE_RANGE_CLOEXEC);
  if (with_flag != -1 || errno != (refuse_flag_only ? EINVAL : ENOSYS)) return false;
  errno = 0;
  const long without = ::syscall(SYS_close_range, 60000U, 60001U, 0U);
  return refuse_flag_only ? without == 0 : without == -1 && errno == ENOSYS;
}

// Hides /proc behind an empty folder in a mount namespace of our own;
// `real_proc` keeps the real one open for our own look.
bool hide_proc(int real_proc) {
  if (real_proc < 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return false;
  return ::access("/proc/self/fd", F_OK) != 0;
}

std::string link_target(int dir, const char* name) {
  char target[256];
  const ssize_t n = ::readlinkat(dir, name, target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
}

// Every open descriptor of `pid`, read through the real /proc.
void list_descriptors(int real_proc, pid_t pid, const char* who) {
  const std::string path = std::to_string(pid) + "/fd";
  const int dir = ::openat(real_proc, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = dir < 0 ? nullptr : ::fdopendir(dir);
  if (listing == nullptr) return;
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::printf("%s %s %s\n", who, entry->d_name, link_target(dir, entry->d_name).c_str());
  }
  ::closedir(listing);
}

// Waits until the program sleeps in its own code, done with what loading
// it opened; false when it never does.
bool wait_until_asleep(int real_proc, pid_t pid) {
  const std::string path = std::to_string(pid) + "/syscall";
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::openat(real_proc, path.c_str(), O_RDONLY | O_CLOEXEC);
    char text[64] = {};
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) ::close(fd);
    if (n > 0 && std::atol(text) == SYS_clock_nanosleep) return true;
    ::usleep(10000);
  }
  return false;
}

pid_t parent_of(int real_proc, pid_t pid) {
  const std::string path = std::to_string(pid) + "/stat";
  const int fd = ::openat(real_proc, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  const char* close = n > 0 ? std::strrchr(text, ')') : nullptr;
  return close == nullptr ? 0 : static_cast<pid_t>(std::atol(close + 4));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string how = argv[2];
  bool no_proc = false;
  std::string script_folder;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "no-proc") no_proc = true;
    else if (option.starts_with("script=")) script_folder = option.substr(7);
    else return 2;
  }

  // Open files of ours that nobody marked close-on-exec, one far up.
  int pair[2], pipe_ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::pipe(pipe_ends) != 0) return 3;
  const int far_up = ::fcntl(pair[0], F_DUPFD, 700);
  if (far_up < 0) return 3;
  const int real_proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int fd : {pair[0], pair[1], pipe_ends[0], pipe_ends[1], far_up})
    std::printf("leaked %s\n", link_target(real_proc, ("self/fd/" + std::to_string(fd)).c_str()).c_str());

  if (mode != "enosys" && mode != "einval") return 2;
  if (!install_filter(mode == "einval")) return 4;
  if (no_proc && !hide_proc(real_proc)) return 5;

  ChildSpec game;
  game.program = "/bin/sleep";
  game.args = {"30"};
  game.environment.emplace();
  if (!script_folder.empty()) {
    const std::string script = script_folder + "/game.sh";
    const int file = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    const char text[] = "#!/bin/sh\nexec /bin/sleep 30\n";
    if (file < 0 || ::write(file, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) return 3;
    ::close(file);
    game.program = script;
    game.args.clear();
    game.program_fd = ::open(script.c_str(), O_PATH | O_CLOEXEC);
    game.working_dir_fd = ::open(script_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    game.program_in_working_dir = "game.sh";
    if (game.program_fd < 0 || game.working_dir_fd < 0) return 3;
  }
  std::optional<ProcessJob> job;
  std::optional<ChildProcess> child;
  pid_t game_pid = 0;
  if (how == "child") {
    auto started = ChildProcess::start(game);
    if (!started) return 6;
    child.emplace(std::move(*started));
    game_pid = child->pid();
  } else {
    auto made = ProcessJob::create(how == "control" ? JobForm::control_group : JobForm::process_group);
    if (!made) return 77;
    job.emplace(std::move(*made));
    if (!job->start(game)) return 6;
    if (job->form() != (how == "control" ? JobForm::control_group : JobForm::process_group)) return 77;
    game_pid = job->first_pid();
  }

  if (!wait_until_asleep(real_proc, game_pid)) return 7;
  list_descriptors(real_proc, game_pid, "game");
  if (how == "keeper") list_descriptors(real_proc, parent_of(real_proc, game_pid), "keeper");
  std::fflush(stdout);
  // The sanitizers' checks at exit read /proc.
  if (no_proc) ::umount2("/proc", MNT_DETACH);

  if (child) {
    child->signal(SIGKILL);
    child->wait();
  } else {
    job->terminate();
    job->wait_first();
  }
  return 0;
}
