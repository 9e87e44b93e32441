// kel_power_cut_disk: a disk with a volatile write cache, for tests that lose
// power. It serves one file, "disk", through FUSE over a real image file; a
// loop device attached to that file is the disk of a test's file system.
//
//   kel_power_cut_disk IMAGE MOUNTPOINT CONTROL_SOCKET KEEP_PERCENT SEED
//
// Every write that reaches it is held in memory, in blocks over the image,
// until a flush of the file (fsync: the loop device turns the file system's
// cache flushes and forced-unit-access writes into one) puts the held blocks
// into the image. A cut (a request on the control socket) keeps the image as
// the last flush left it: the held blocks are lost, save a seeded random
// share of them when KEEP_PERCENT is given (a disk may have written some of
// its cache on its own, KEEP_PERCENT 0 keeps none), and every later write and flush is held in memory
// only, for the file system that still runs on it to read back, and never
// reaches the image. The process runs in the foreground until the FUSE mount
// is unmounted.

#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "power_cut_protocol.hpp"

namespace {

namespace protocol = kel::test_support::power_cut;

constexpr std::size_t kBlock = 4096;
constexpr const char* kDiskName = "disk";
constexpr const char* kDiskPath = "/disk";

using Block = std::array<char, kBlock>;

class Disk {
 public:
  Disk(int image_fd, std::uint64_t size, unsigned keep_percent, std::uint64_t seed)
      : image_fd_(image_fd), size_(size), keep_percent_(keep_percent), seed_(seed) {}

  std::uint64_t size() const { return size_; }

  int read(char* out, std::size_t length, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    length = clamp(length, offset);
    for (std::size_t done = 0; done < length;) {
      const std::uint64_t at = offset + done;
      const std::uint64_t index = at / kBlock;
      const std::size_t within = static_cast<std::size_t>(at % kBlock);
      const std::size_t n = std::min(length - done, kBlock - within);
      if (auto held = held_.find(index); held != held_.end()) {
        std::memcpy(out + done, held->second->data() + within, n);
      } else if (!read_image(out + done, n, at)) {
        return -EIO;
      }
      done += n;
    }
    return static_cast<int>(length);
  }

  // Holds the bytes (zeros when `data` is null) until the next flush.
  int write(const char* data, std::size_t length, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    if (offset > size_ || length > size_ - offset) return -ENOSPC;
    ++writes_;
    for (std::size_t done = 0; done < length;) {
      const std::uint64_t at = offset + done;
      const std::uint64_t index = at / kBlock;
      const std::size_t within = static_cast<std::size_t>(at % kBlock);
      const std::size_t n = std::min(length - done, kBlock - within);
      Block* block = held_block(index, n != kBlock);
      if (block == nullptr) return -EIO;
      if (data != nullptr) {
        std::memcpy(block->data() + within, data + done, n);
      } else {
        std::memset(block->data() + within, 0, n);
      }
      done += n;
    }
    return static_cast<int>(length);
  }

  int flush() {
    std::lock_guard lock(mutex_);
    ++flushes_;
    if (cut_) return 0;
    for (const auto& [index, block] : held_) {
      if (!write_image(*block, index)) return -EIO;
    }
    held_.clear();
    return 0;
  }

  void cut() {
    std::lock_guard lock(mutex_);
    if (cut_) return;
    cut_ = true;
    unflushed_at_cut_ = held_.size();
    if (keep_percent_ == 0) return;
    // In block order, so that one seed keeps the same blocks of the same writes.
    std::vector<std::uint64_t> indexes;
    indexes.reserve(held_.size());
    for (const auto& entry : held_) indexes.push_back(entry.first);
    std::sort(indexes.begin(), indexes.end());
    std::mt19937_64 random(seed_);
    for (std::uint64_t index : indexes) {
      if (random() % 100 >= keep_percent_) continue;
      if (write_image(*held_.at(index), index)) ++kept_;
    }
  }

  std::string counts() {
    std::lock_guard lock(mutex_);
    const std::size_t unflushed = cut_ ? unflushed_at_cut_ : held_.size();
    return "writes " + std::to_string(writes_) + " flushes " + std::to_string(flushes_) + " unflushed " +
           std::to_string(unflushed) + " lost " + std::to_string(cut_ ? unflushed - kept_ : 0) + " kept " +
           std::to_string(kept_) + " cut " + (cut_ ? "1" : "0") + "\n";
  }

 private:
  std::size_t clamp(std::size_t length, std::uint64_t offset) const {
    if (offset >= size_) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  }

  bool read_image(char* out, std::size_t n, std::uint64_t at) const {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(image_fd_, out + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) {  // past the image's end: zeros
        std::memset(out + got, 0, n - got);
        return true;
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  bool write_image(const Block& block, std::uint64_t index) const {
    std::size_t put = 0;
    while (put < kBlock) {
      ssize_t w = ::pwrite(image_fd_, block.data() + put, kBlock - put, static_cast<off_t>(index * kBlock + put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      put += static_cast<std::size_t>(w);
    }
    return true;
  }

  // The held copy of a block, made from what the disk has now when it is
  // only partly written.
  Block* held_block(std::uint64_t index, bool partial) {
    auto& slot = held_[index];
    if (!slot) {
      slot = std::make_unique<Block>();
      if (partial && !read_image(slot->data(), kBlock, index * kBlock)) {
        held_.erase(index);
        return nullptr;
      }
    }
    return slot.get();
  }

  const int image_fd_;
  const std::uint64_t size_;
  const unsigned keep_percent_;
  const std::uint64_t seed_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Block>> held_;
  bool cut_ = false;
  std::size_t unflushed_at_cut_ = 0;
  std::size_t kept_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t flushes_ = 0;
};

Disk* g_disk = nullptr;

bool is_disk(const char* path) { return std::strcmp(path, kDiskPath) == 0; }

int disk_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof(*st));
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_disk(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(g_disk->size());
  st->st_blksize = kBlock;
  st->st_blocks = static_cast<blkcnt_t>(g_disk->size() / 512);
  return 0;
}

int disk_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, kDiskName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int disk_open(const char* path, fuse_file_info*) { return is_disk(path) ? 0 : -ENOENT; }

int disk_read(const char*, char* out, size_t length, off_t offset, fuse_file_info*) {
  if (offset < 0) return -EINVAL;
  return g_disk->read(out, length, static_cast<std::uint64_t>(offset));
}

int disk_write(const char*, const char* data, size_t length, off_t offset, fuse_file_info*) {
  if (offset < 0) return -EINVAL;
  return g_disk->write(data, length, static_cast<std::uint64_t>(offset));
}

int disk_fsync(const char*, int, fuse_file_info*) { return g_disk->flush(); }

// The loop device hands discards and zeroed ranges on as fallocate.
int disk_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info*) {
  if (offset < 0 || length < 0) return -EINVAL;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return 0;  // the space is there already
  int r = g_disk->write(nullptr, static_cast<std::size_t>(length), static_cast<std::uint64_t>(offset));
  return r < 0 ? r : 0;
}

int disk_truncate(const char* path, off_t size, fuse_file_info*) {
  if (!is_disk(path)) return -ENOENT;
  return static_cast<std::uint64_t>(size) == g_disk->size() ? 0 : -EPERM;
}

void* disk_init(fuse_conn_info* conn, fuse_config* config) {
  // Every write must reach this process as it happens, not when the kernel
  // chooses to write its cache back.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  config->direct_io = 0;
  config->kernel_cache = 0;
  return nullptr;
}

// Answers the control socket until the process ends.
void serve_control(int listener) {
  while (true) {
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    char request = 0;
    ssize_t got;
    do {
      got = ::read(peer, &request, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1 && request == protocol::kCut) {
      g_disk->cut();
      (void)!::write(peer, &protocol::kCutDone, 1);
    } else if (got == 1 && request == protocol::kCounts) {
      std::string text = g_disk->counts();
      (void)!::write(peer, text.data(), text.size());
    }
    ::close(peer);
  }
}

int listen_on(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(address.sun_path)) return -1;
  std::strcpy(address.sun_path, path);
  ::unlink(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s IMAGE MOUNTPOINT CONTROL_SOCKET KEEP_PERCENT SEED\n", argv[0]);
    return 2;
  }
  int image = ::open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st{};
  if (image < 0 || ::fstat(image, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  unsigned keep_percent = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  std::uint64_t seed = std::strtoull(argv[5], nullptr, 10);
  Disk disk(image, static_cast<std::uint64_t>(st.st_size), std::min(keep_percent, 100u), seed);
  g_disk = &disk;

  int listener = listen_on(argv[3]);
  if (listener < 0) {
    std::perror(argv[3]);
    return 1;
  }
  std::thread(serve_control, listener).detach();

  fuse_operations ops{};
  ops.getattr = disk_getattr;
  ops.readdir = disk_readdir;
  ops.open = disk_open;
  ops.read = disk_read;
  ops.write = disk_write;
  ops.fsync = disk_fsync;
  ops.fallocate = disk_fallocate;
  ops.truncate = disk_truncate;
  ops.init = disk_init;
  // In the foreground, so that the end of the process shows the end of the
  // disk; threads of its own for requests that overlap.
  std::vector<char*> fuse_args = {argv[0], argv[2], const_cast<char*>("-f")};
  int result = fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &ops, nullptr);
  // Nothing is written at the end: what the image holds is what the flushes
  // put there. The control thread may still be answering.
  std::_Exit(result);
}
