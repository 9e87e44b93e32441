// kel-failing-fs BACKING MOUNT_POINT: serves the folder BACKING at
// MOUNT_POINT through FUSE, passing every call through, until a line "fail"
// arrives on standard input; from then on every call is answered with EIO,
// as a dying disk or a shut-down XFS answers, until a line "pass". Each line
// is acknowledged with "ok" on standard output once it is in effect. The
// kernel is told to cache nothing (no names, no attributes, no file data), so
// that every call of a test reaches this process. Runs in the foreground;
// SIGTERM or an unmount ends it.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set once in main before any other thread starts and only read afterwards, so it needs no lock.
std::string g_backing;
// Written by the control thread and read by the FUSE handlers, hence atomic.
std::atomic<bool> g_failing{false};

// FUSE paths start with a slash and count from the mount point: with backing "/tmp/b", "/x"
// becomes "/tmp/b/x" and the root becomes "/tmp/b/".
std::string real(const char* path) { return g_backing + path; }

// Every operation starts here: once failing, nothing passes.
#define PASS_OR_FAIL() \
  if (g_failing.load()) return -EIO

// FUSE wants a negative errno instead of -1. The system call has to be the argument itself, so
// that errno is read before anything else can change it.
int result(int r) { return r < 0 ? -errno : r; }

void* on_init(fuse_conn_info*, fuse_config* config) {
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  // Reads and writes bypass the page cache; otherwise a read could still succeed from memory after
  // "fail".
  config->direct_io = 1;
  config->kernel_cache = 0;
  // Shows the backing folder's inode numbers instead of ones made up by libfuse, so hard links to
  // one file keep the same number.
  config->use_ino = 1;
  return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  PASS_OR_FAIL();
  // An open file is asked through its descriptor, which still works after its name has been
  // removed or renamed.
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::lstat(real(path).c_str(), st));
}

int on_access(const char* path, int mask) {
  PASS_OR_FAIL();
  return result(::access(real(path).c_str(), mask));
}

int on_readlink(const char* path, char* buffer, size_t size) {
  PASS_OR_FAIL();
  // readlink does not terminate its result, so one byte is kept free for the null. A target that
  // does not fit is cut: with size 5, "abcdef" gives "abcd".
  const ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int on_opendir(const char* path, fuse_file_info* fi) {
  PASS_OR_FAIL();
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) return -errno;
  // The handle carries the DIR pointer from here through on_readdir to on_releasedir, which closes
  // it. For files the same field holds a descriptor.
  fi->fh = reinterpret_cast<std::uint64_t>(dir);
  return 0;
}

int on_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  PASS_OR_FAIL();
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    // Offset 0 tells libfuse that the whole listing comes in one call, so the offset passed in is
    // ignored. A nonzero result means that the buffer takes no more.
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

// Does not check g_failing: a directory opened before "fail" must still be closed, or its handle
// would leak.
int on_releasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int on_mkdir(const char* path, mode_t mode) {
  PASS_OR_FAIL();
  return result(::mkdir(real(path).c_str(), mode));
}

int on_unlink(const char* path) {
  PASS_OR_FAIL();
  return result(::unlink(real(path).c_str()));
}

int on_rmdir(const char* path) {
  PASS_OR_FAIL();
  return result(::rmdir(real(path).c_str()));
}

int on_symlink(const char* target, const char* path) {
  PASS_OR_FAIL();
  // The target is stored as given, without the backing prefix, so that on_readlink returns the
  // same text.
  return result(::symlink(target, real(path).c_str()));
}

int on_rename(const char* from, const char* to, unsigned int flags) {
  PASS_OR_FAIL();
  // renameat2 takes the flags along, so a rename that must not replace its target, or that swaps
  // two names, keeps that meaning.
  return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int on_link(const char* from, const char* to) {
  PASS_OR_FAIL();
  return result(::link(real(from).c_str(), real(to).c_str()));
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  PASS_OR_FAIL();
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::chmod(real(path).c_str(), mode));
}

int on_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  PASS_OR_FAIL();
  // Changes a symbolic link itself, not the file it points to; following it here could lead
  // outside the backing folder.
  return result(::lchown(real(path).c_str(), uid, gid));
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
  PASS_OR_FAIL();
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(real(path).c_str(), size));
}

int on_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  PASS_OR_FAIL();
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), times));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
  PASS_OR_FAIL();
  const int fd = ::open(real(path).c_str(), fi->flags | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  // The descriptor stays in fh for the later calls on this open file, until on_release closes it.
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
  PASS_OR_FAIL();
  const int fd = ::open(real(path).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  PASS_OR_FAIL();
  // The offset comes with each call, so parallel reads on one handle do not disturb each other
  // through a shared file position.
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  PASS_OR_FAIL();
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int on_statfs(const char*, struct statvfs* st) {
  PASS_OR_FAIL();
  // Every path lies in the same backing folder, so the path asked about does not matter.
  return result(::statvfs(g_backing.c_str(), st));
}

// Writes have already gone to the backing file, so nothing is left to flush. The handler exists so
// that closing a file reports EIO while the volume fails.
int on_flush(const char*, fuse_file_info*) {
  PASS_OR_FAIL();
  return 0;
}

// Like on_releasedir, this runs even while failing, so that descriptors do not pile up.
int on_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int on_fsync(const char*, int data_only, fuse_file_info* fi) {
  PASS_OR_FAIL();
  const int fd = static_cast<int>(fi->fh);
  return result(data_only != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int on_fsyncdir(const char*, int, fuse_file_info*) {
  PASS_OR_FAIL();
  return 0;
}

// "fail" and "pass" switch the answers; each is acknowledged once it holds.
void control() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "fail") g_failing.store(true);
    else if (line == "pass") g_failing.store(false);
    else continue;
    // endl flushes, which matters on a pipe: a buffered "ok" would leave the waiting test without
    // its answer. Other lines get no answer at all.
    std::cout << "ok" << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BACKING MOUNT_POINT\n", argv[0]);
    return 2;
  }
  g_backing = argv[1];
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.access = on_access;
  ops.readlink = on_readlink;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.releasedir = on_releasedir;
  ops.mkdir = on_mkdir;
  ops.unlink = on_unlink;
  ops.rmdir = on_rmdir;
  ops.symlink = on_symlink;
  ops.rename = on_rename;
  ops.link = on_link;
  ops.chmod = on_chmod;
  ops.chown = on_chown;
  ops.truncate = on_truncate;
  ops.utimens = on_utimens;
  ops.create = on_create;
  ops.open = on_open;
  ops.read = on_read;
  ops.write = on_write;
  ops.statfs = on_statfs;
  ops.flush = on_flush;
  ops.release = on_release;
  ops.fsync = on_fsync;
  ops.fsyncdir = on_fsyncdir;

  // Detached because it may sit in getline for as long as standard input stays open, so a join
  // could block the exit.
  std::thread(control).detach();
  // Without "-f" fuse_main would fork into the background, and the forked process would not have
  // the control thread.
  std::vector<char*> args = {argv[0], const_cast<char*>("-f"), argv[2]};
  // Ended without the exit handlers: nothing of a test's leak checks is
  // about this helper.
  std::_Exit(fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr));
}
