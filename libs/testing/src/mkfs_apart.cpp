// kel_mkfs_apart: runs a mkfs in a mount namespace of its own, without the
// FUSE mounts.
//
//   kel_mkfs_apart PROGRAM ARGS...
//
// mkfs.btrfs looks at the source of every mount and at the backing file of
// every loop device before it writes, and gives up when one cannot be
// reached: a test that was killed leaves its FUSE disk mounted with no
// process behind it, and a look beneath it answers ENOTCONN until someone
// unmounts it (the mount point itself may still answer from the kernel's
// cache, so a dead mount cannot be told by a stat of it). A mkfs of an image
// in a plain folder needs none of them: in a namespace of its own it sees
// them gone, and nothing outside changes.

#include <mntent.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> fuse_mounts() {
  std::vector<std::string> out;
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return out;
  while (const mntent* entry = ::getmntent(table)) {
    if (std::strncmp(entry->mnt_type, "fuse", 4) == 0) out.emplace_back(entry->mnt_dir);
  }
  ::endmntent(table);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  // Without the right to a namespace of its own the mkfs runs as it would
  // anyway; only a dead mount elsewhere can then fail it.
  if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    for (const auto& dir : fuse_mounts()) (void)::umount2(dir.c_str(), MNT_DETACH);
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
