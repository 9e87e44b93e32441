#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kel/base/file_writer.hpp"
#include "kel/base/io_error.hpp"

namespace kel {

namespace {

// Writes everything through the buffered writer and hashes what it accepted.
std::expected<void, std::error_code> write_and_hash(BufferedWriter& inner, Sha256Hasher& hasher,
                                                    std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = inner.write(data);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(make_error_code(IoErrc::write_zero));
    hasher.update(data.data(), *n);
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace

// The caller fills one chunk while the thread hashes and writes the ones
// before it. Three chunks of 1 MiB: one being filled, two queued, so that
// neither side waits for the other while both keep pace.
class HashingWriter::Pipeline {
 public:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kChunks = 3;

  // Throws when the buffers or the thread cannot be had; the caller's
  // writer and hasher are handed over only afterwards (adopt), so nothing
  // of theirs is lost then.
  Pipeline() {
    for (std::size_t i = 0; i < kChunks; ++i) free_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunk));
    filling_ = take_free();
    thread_ = std::thread([this] { run(); });
  }

  // The thread touches these only for a chunk handed over later, under the
  // mutex that orders it after this.
  void adopt(BufferedWriter& inner, Sha256Hasher& hasher) {
    inner_.emplace(std::move(inner));
    hasher_ = std::move(hasher);
  }

  // Abandoned output (an error or a cancel upstream): queued chunks are
  // dropped instead of written.
  ~Pipeline() { stop(/*write_queued=*/false); }

  std::expected<void, std::error_code> write(std::span<const std::byte> data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kChunk - filled_);
      std::memcpy(filling_.get() + filled_, data.data(), n);
      filled_ += n;
      data = data.subspan(n);
      if (filled_ == kChunk) {
        if (auto r = hand_over(); !r) return r;
      }
    }
    return {};
  }

  // Hands over what is left, waits for the thread and gives its parts back.
  std::expected<std::pair<BufferedWriter, Sha256Hasher>, std::error_code> finish() {
    if (filled_ > 0) {
      if (auto r = hand_over(); !r) return std::unexpected(r.error());
    }
    stop(/*write_queued=*/true);
    if (error_) return std::unexpected(error_);
    return std::pair<BufferedWriter, Sha256Hasher>{std::move(*inner_), std::move(hasher_)};
  }

 private:
  struct Full {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
  };

  std::unique_ptr<std::byte[]> take_free() {
    auto bytes = std::move(free_.back());
    free_.pop_back();
    return bytes;
  }

  std::expected<void, std::error_code> hand_over() {
    std::unique_lock lock(mutex_);
    if (error_) return std::unexpected(error_);
    full_.push_back(Full{std::move(filling_), filled_});
    filled_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !free_.empty() || error_; });
    if (error_) return std::unexpected(error_);
    filling_ = take_free();
    return {};
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !full_.empty() || closing_; });
      if (full_.empty()) return;
      Full chunk = std::move(full_.front());
      full_.pop_front();
      if (!error_ && !dropping_) {
        lock.unlock();
        auto r = write_and_hash(*inner_, hasher_, {chunk.bytes.get(), chunk.size});
        lock.lock();
        if (!r) error_ = r.error();
      }
      free_.push_back(std::move(chunk.bytes));
      changed_.notify_all();
    }
  }

  void stop(bool write_queued) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      dropping_ = !write_queued;
      changed_.notify_all();
    }
    thread_.join();
  }

  // Touched by the thread only while it runs; by the caller after stop().
  std::optional<BufferedWriter> inner_;
  Sha256Hasher hasher_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Full> full_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
  std::error_code error_;
  bool closing_ = false;
  bool dropping_ = false;

  // The caller's side.
  std::unique_ptr<std::byte[]> filling_;
  std::size_t filled_ = 0;

  std::thread thread_;
};

HashingWriter::HashingWriter(BufferedWriter inner, std::uint64_t inline_output)
    : inner_(std::move(inner)), inline_output_(inline_output) {}

HashingWriter::~HashingWriter() = default;
HashingWriter::HashingWriter(HashingWriter&&) noexcept = default;
HashingWriter& HashingWriter::operator=(HashingWriter&&) noexcept = default;

std::expected<void, std::error_code> HashingWriter::write_all(std::span<const std::byte> data) {
  if (data.size() > limit_ - count_) return std::unexpected(exceeded_);
  if (!pipeline_ && count_ + data.size() > inline_output_) {
    try {
      auto started = std::make_unique<Pipeline>();
      started->adopt(inner_, hasher_);
      pipeline_ = std::move(started);
    } catch (const std::exception&) {
      // No memory or no thread to be had: this thread goes on alone.
    }
  }
  auto r = pipeline_ ? pipeline_->write(data) : write_and_hash(inner_, hasher_, data);
  if (r) count_ += data.size();
  return r;
}

std::expected<HashingWriter::Finished, std::error_code> HashingWriter::finish() && {
  if (pipeline_) {
    auto parts = pipeline_->finish();
    pipeline_.reset();
    if (!parts) return std::unexpected(parts.error());
    inner_ = std::move(parts->first);
    hasher_ = std::move(parts->second);
  }
  return Finished{std::move(inner_), hasher_.finish(), count_};
}

}  // namespace kel
