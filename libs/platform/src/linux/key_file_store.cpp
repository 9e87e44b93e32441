// The key file: 32 random bytes in a file of mode 0600 that only this user
// can reach. A file that others could read or change is not used.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "kel/platform/durable.hpp"
#include "kel/platform/errno_code.hpp"
#include "kel/platform/fd_io.hpp"
#include "kel/platform/key_store.hpp"
#include "kel/platform/user_folders.hpp"
#include "kel/platform/unique_fd.hpp"
#include "random_bytes.hpp"

namespace kel::platform {
namespace {

std::string os_text(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

class KeyFileStore final : public KeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::string_view id() const override { return "key-file"; }

  std::expected<SecretKey, std::string> load() override {
    int err = 0;
    auto key = read(err);
    if (!key && err == ENOENT) return std::unexpected(fmt::format("the key file {} does not exist", path_.string()));
    return key;
  }

  // Only a missing file leads to creation. A file that is damaged or open to others leaves err at
  // 0, so its error is returned and the file is never replaced.
  std::expected<SecretKey, std::string> load_or_create() override {
    int err = 0;
    if (auto key = read(err); key || err != ENOENT) return key;
    if (auto made = create(); !made) return std::unexpected(made.error());
    // Read back rather than returned from create(): when another process linked its key first,
    // ours was dropped and the one on disk counts.
    return read(err);
  }

 private:
  // Sets `err` only when open or fstat fails. The refusals further down leave it as the caller set
  // it, which is how load_or_create() tells a missing file from a bad one.
  std::expected<SecretKey, std::string> read(int& err) {
    // O_NOFOLLOW makes a symbolic link in the last path component fail with ELOOP, not ENOENT, so
    // it is not taken for a missing key.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      err = errno;
      return std::unexpected(fmt::format("cannot open the key file {}: {}", path_.string(), os_text(err)));
    }
    struct stat st {};
    // Asked of the open descriptor, not the path, so the file inspected is the file read.
    if (::fstat(fd.get(), &st) != 0) {
      err = errno;
      return std::unexpected(fmt::format("cannot inspect the key file {}: {}", path_.string(), os_text(err)));
    }
    // No group or other bit may be set: 0640 & 077 is 040 and is refused, while 0600 and 0400 both
    // give 0.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
      return std::unexpected(fmt::format("the key file {} is not private to this user", path_.string()));
    SecretKey key{};
    // The size must match exactly, so a longer file is refused as well as a truncated one.
    if (st.st_size != static_cast<off_t>(key.size()) || ::read(fd.get(), key.data(), key.size()) !=
                                                            static_cast<ssize_t>(key.size()))
      return std::unexpected(fmt::format("the key file {} is damaged", path_.string()));
    return key;
  }

  // Written under a unique name and linked into place, so that two launchers
  // starting at once agree on one key and nobody sees a half-written file.
  std::expected<void, std::string> create() {
    auto parent = path_.parent_path();
    if (auto made = create_private_dirs(parent); !made)
      return std::unexpected(fmt::format("cannot create the folder {}: {}", parent.string(), os_text(made.error().value())));
    unsigned char suffix[8];
    SecretKey key{};
    auto drawn = detail::random_bytes(suffix);
    if (drawn) drawn = detail::random_bytes(key);
    if (!drawn)
      return std::unexpected(fmt::format("cannot make a key: {}", os_text(drawn.error().value())));
    std::string tmp = path_.string() + ".";
    for (unsigned char b : suffix) tmp += fmt::format("{:02x}", b);
    tmp += ".tmp";

    bool written = false;
    {
      // O_EXCL refuses a name that already exists. The enclosing block closes the descriptor
      // before the file is linked.
      UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0)
        return std::unexpected(fmt::format("cannot create the key file {}: {}", tmp, os_text(errno)));
      // The umask can take bits from the mode given to open, so fchmod sets it exactly. The data
      // is synced before the link, so the final name is not given to a key still unwritten on
      // disk.
      written = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), std::as_bytes(std::span(key))).has_value() &&
                sync_fd(fd.get()).has_value();
    }
    // Unlike a plain memset before the end of a lifetime, explicit_bzero is not optimised away.
    explicit_bzero(key.data(), key.size());
    int link_err = 0;
    // link never replaces an existing file, as rename would. EEXIST means another process has put
    // its key in place, which counts as success here.
    if (written && ::link(tmp.c_str(), path_.c_str()) != 0 && errno != EEXIST) link_err = errno;
    ::unlink(tmp.c_str());
    if (!written) return std::unexpected(fmt::format("cannot write the key file {}", tmp));
    if (link_err != 0)
      return std::unexpected(fmt::format("cannot create the key file {}: {}", path_.string(), os_text(link_err)));
    (void)sync_dir(parent);
    return {};
  }

  std::filesystem::path path_;
};

}  // namespace

std::shared_ptr<KeyStore> key_file_store(std::filesystem::path key_file) {
  return std::make_shared<KeyFileStore>(std::move(key_file));
}

}  // namespace kel::platform
