#include "download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/durable.hpp"

namespace kel::install {

namespace {

bool disk_full(const std::error_code& ec) {
  return ec.category() == std::generic_category() && (ec.value() == ENOSPC || ec.value() == EDQUOT);
}

void default_sleep(std::chrono::milliseconds pause, const std::atomic<bool>& cancel) {
  // In slices, so that a cancel does not wait out an 8 s pause.
  constexpr std::chrono::milliseconds kSlice{50};
  auto end = std::chrono::steady_clock::now() + spread_pause(pause);
  while (!cancel.load(std::memory_order_relaxed)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
  }
}

}  // namespace

std::chrono::milliseconds spread_pause(std::chrono::milliseconds pause) {
  // One generator per worker thread, each seeded on its own.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(pause.count() / 2, pause.count());
  return std::chrono::milliseconds(draw(random));
}

http::Settings download_settings() {
  http::Settings settings;
  settings.connect_timeout = std::chrono::seconds(20);
  settings.lowest_body_rate = kDownloadLowestRate;
  settings.url_credentials = http::UrlCredentials::dropped;
  settings.proxies = http::proxies_from_environment();
  return settings;
}

DownloadAgent::DownloadAgent(http::Settings settings) : http_(std::move(settings)), sleeper_(default_sleep) {}

std::shared_ptr<DownloadAgent> download_agent() { return std::make_shared<DownloadAgent>(); }

namespace {

struct Target {
  int dir_fd;
  std::string name;
};

std::optional<struct stat> stat_target(const Target& t) {
  struct stat st{};
  if (::fstatat(t.dir_fd, t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool usable_partial(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

std::expected<void, DownloadError> remove_target(const Target& t) {
  if (auto r = platform::remove_all_beneath(t.dir_fd, t.name); !r) return std::unexpected(DownloadError::io(r.error()));
  return {};
}

// The digest of the target's bytes, fed as they are written, so a finished
// download is never read back. `hashed` counts the bytes fed; when it differs
// from the file's length (a resume, or a write that failed half way) the
// bytes on disk are hashed again before more are added.
struct Proof {
  Sha256Hasher hasher;
  std::uint64_t hashed = 0;
  // Some of the bytes hashed were read back from the disk.
  bool read_back = false;

  void restart() {
    (void)hasher.finish();
    hashed = 0;
    read_back = false;
  }

  // Hashes what the target holds now; the count is what was read.
  std::expected<void, std::error_code> prove_existing(const Target& t) {
    restart();
    read_back = true;
    auto fd = platform::open_beneath(t.dir_fd, t.name, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    UniqueFd file(*fd);
    std::vector<std::byte> buffer(256 * 1024);
    while (true) {
      const ssize_t n = retry_on_eintr([&] { return ::read(file.get(), buffer.data(), buffer.size()); });
      if (n < 0) return std::unexpected(errno_code());
      if (n == 0) return {};
      hasher.update(buffer.data(), static_cast<std::size_t>(n));
      hashed += static_cast<std::uint64_t>(n);
    }
  }
};

std::expected<Sha256, std::error_code> hash_target(const Target& t) {
  auto fd = platform::open_beneath(t.dir_fd, t.name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  UniqueFd file(*fd);
  auto digest = sha256_fd(file.get());
  if (!digest) return std::unexpected(digest.error());
  return digest->sha256;
}

// Where the range of a 206 answer begins, by its "Content-Range"; none when
// the answer has none that can be read.
std::optional<std::uint64_t> range_start(const http::Head& head) {
  const http::Header* range = head.header("Content-Range");
  if (range == nullptr) return std::nullopt;
  std::string_view value = range->value;
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
  return first;
}

// One GET: the answer's status decides what happens to the target, and its
// body is written there.
class Request final : public http::BodySink {
 public:
  Request(const DownloadAgent& agent, const std::string& url, const Target& target, std::uint64_t size,
          const std::atomic<bool>& cancel, const ByteCallback& on_bytes, std::uint64_t present, Proof& proof)
      : agent_(agent),
        url_(url),
        target_(target),
        size_(size),
        cancel_(cancel),
        on_bytes_(on_bytes),
        present_(present),
        proof_(proof) {}

  std::expected<void, DownloadError> run() {
    http::Request request;
    request.url = url_;
    if (present_ != 0) request.headers.push_back(fmt::format("Range: bytes={}-", present_));
    // Seen even while the server sends nothing, so a cancel ends a stalled
    // download too.
    request.cancel = &cancel_;
    auto answer = agent_.http().send(request, *this);
    if (outcome_) {
      if (outcome_->is<DownloadError::HashMismatch>()) {
        file_.reset();
        (void)platform::unlink_beneath(target_.dir_fd, target_.name);
      }
      return std::unexpected(*outcome_);
    }
    if (!answer) {
      if (answer.error().kind == http::Failure::Kind::cancelled) return std::unexpected(DownloadError::cancelled());
      return std::unexpected(DownloadError::failed(std::move(answer.error().text)));
    }
    if (answer->body == http::BodyEnd::broken) return std::unexpected(DownloadError::failed(std::move(answer->body_error)));
    // The download stage waits for the disk once for all its large files;
    // here the write-back only starts, while the next download runs.
    if (size_ >= kDurableDownloadSize) platform::start_writeback(file_.get());
    file_.reset();
    if (present_ != size_) {
      return std::unexpected(DownloadError::failed(fmt::format("connection closed after {} of {} bytes", present_, size_)));
    }
    return {};
  }

  bool open(const http::Head& head) override { return accept_answer(head); }

  bool write(std::string_view bytes) override {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
    const std::size_t n = bytes.size();
    if (cancel_.load(std::memory_order_relaxed)) return fail(DownloadError::cancelled());
    if (n > size_ || present_ > size_ - n) return fail(DownloadError::hash_mismatch());
    if (auto written = write_all(file_.get(), bytes); !written) return fail(DownloadError::io(written.error()));
    proof_.hasher.update(data, n);
    proof_.hashed += n;
    present_ += n;
    if (on_bytes_) on_bytes_(present_);
    return true;
  }

 private:
  bool fail(DownloadError error) {
    outcome_ = std::move(error);
    return false;
  }

  // The status of the answer decides what happens to the file.
  bool accept_answer(const http::Head& head) {
    const std::uint16_t status = head.status;
    if (status == 401 || status == 403) return fail(DownloadError::expired());
    if (status == 200) {
      auto fd = platform::create_exclusive(target_.dir_fd, target_.name);  // starts over from zero
      if (!fd) return fail(DownloadError::io(fd.error()));
      file_.reset(*fd);
      present_ = 0;
      proof_.restart();
    } else if (status == 206) {
      // Bytes from anywhere but the end of the file cannot be appended to
      // it: the object starts again from its first byte.
      if (auto first = range_start(head); first && *first != present_) {
        if (auto removed = remove_target(target_); !removed) return fail(removed.error());
        return fail(DownloadError::failed(
            fmt::format("server sent bytes from {} when asked for bytes from {}", *first, present_)));
      }
      auto fd = platform::open_beneath(target_.dir_fd, target_.name, O_WRONLY | O_APPEND | O_CREAT);
      if (!fd) return fail(DownloadError::io(fd.error()));
      file_.reset(*fd);
      struct stat st{};
      if (::fstat(file_.get(), &st) != 0) return fail(DownloadError::io(errno_code()));
      if (!usable_partial(st)) return fail(DownloadError::io(errno_code(EMLINK)));
    } else {
      return fail(DownloadError::failed(fmt::format("server answered {}", status)));
    }
    if (on_bytes_) on_bytes_(present_);
    return true;
  }

  const DownloadAgent& agent_;
  const std::string& url_;
  const Target& target_;
  std::uint64_t size_;
  const std::atomic<bool>& cancel_;
  const ByteCallback& on_bytes_;
  std::uint64_t present_;
  Proof& proof_;
  UniqueFd file_;
  std::optional<DownloadError> outcome_;
};

// The digest of the bytes written against the expected one.
std::expected<void, DownloadError> final_check(const Target& t, Proof& proof, const Sha256& digest) {
  if (proof.hasher.finish() == digest) return {};
  (void)platform::unlink_beneath(t.dir_fd, t.name);
  return std::unexpected(DownloadError::hash_mismatch());
}

// Requests until the target holds `size` bytes, resuming from what it has,
// with the retries and pauses of the schedule.
std::expected<void, DownloadError> fetch_to_size(const DownloadAgent& agent, const std::string& url,
                                                 const Target& target, std::uint64_t size,
                                                 const std::atomic<bool>& cancel, const ByteCallback& on_bytes,
                                                 Proof& proof) {
  for (int attempt = 0;; ++attempt) {
    std::uint64_t present = 0;
    auto st = stat_target(target);
    if (st) present = static_cast<std::uint64_t>(st->st_size);
    if (!st) {
      proof.restart();  // nothing there: the next answer starts from the first byte
    } else if (present != proof.hashed) {
      // A resumed file: the bytes already there are hashed first.
      if (auto proved = proof.prove_existing(target); !proved) return std::unexpected(DownloadError::io(proved.error()));
      present = proof.hashed;
    }
    if (present == size) return {};
    Request request(agent, url, target, size, cancel, on_bytes, present, proof);
    auto done = request.run();
    if (done) return {};
    const DownloadError& error = done.error();
    bool retry = error.is<DownloadError::Failed>() ||
                 (error.is<DownloadError::Io>() && !disk_full(std::get<DownloadError::Io>(error.kind).error));
    if (!retry || attempt + 1 >= kDownloadAttempts) return done;
    agent.sleeper()(kFirstRetryPause * (1 << attempt), cancel);
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(DownloadError::cancelled());
  }
}

}  // namespace

std::expected<void, DownloadError> download_part(const DownloadAgent& agent, const std::string& url, int dir_fd,
                                                 std::string_view name, std::uint64_t size, const Sha256& digest,
                                                 const std::atomic<bool>& cancel, const ByteCallback& on_bytes) {
  Target target{dir_fd, std::string(name)};

  // What is there already: a finished file is proved by its digest, anything
  // that cannot be a partial download of this object goes.
  if (auto st = stat_target(target)) {
    auto length = static_cast<std::uint64_t>(st->st_size);
    if (!usable_partial(*st) || length > size) {
      if (auto r = remove_target(target); !r) return r;
    } else if (length == size) {
      auto got = hash_target(target);
      if (!got) return std::unexpected(DownloadError::io(got.error()));
      if (*got == digest) {
        if (on_bytes) on_bytes(size);
        return {};
      }
      if (auto r = remove_target(target); !r) return r;
    }
  }

  // An empty object needs no request: the empty file is made here and proved
  // like any other.
  if (size == 0) {
    auto fd = platform::create_exclusive(dir_fd, target.name);
    if (!fd) return std::unexpected(DownloadError::io(fd.error()));
    UniqueFd file(*fd);
    file.reset();
    if (on_bytes) on_bytes(0);
    Proof empty;
    return final_check(target, empty, digest);
  }

  auto clean_url = http::usable_url(url, http::UrlCredentials::dropped);
  if (!clean_url) return std::unexpected(DownloadError::failed(std::move(clean_url.error().text)));

  // Bytes that an earlier call left are hashed from the disk, and after a
  // power loss they may not be the bytes that were written (zeros where the
  // disk never got them): a download that took such bytes and does not
  // match its digest is fetched once more, whole.
  for (bool again = false;; again = true) {
    Proof proof;
    if (auto fetched = fetch_to_size(agent, *clean_url, target, size, cancel, on_bytes, proof); !fetched) {
      return fetched;
    }
    auto checked = final_check(target, proof, digest);
    if (checked || again || !proof.read_back) return checked;
  }
}

std::expected<void, DownloadError> download_part(const DownloadAgent& agent, const std::string& url,
                                                 const std::filesystem::path& target, std::uint64_t size,
                                                 const Sha256& digest, const std::atomic<bool>& cancel,
                                                 const ByteCallback& on_bytes) {
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(DownloadError::io(errno_code()));
  UniqueFd dir_fd(dir);
  return download_part(agent, url, dir_fd.get(), target.filename().string(), size, digest, cancel, on_bytes);
}

}  // namespace kel::install
