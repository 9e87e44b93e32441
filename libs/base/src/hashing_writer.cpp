#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// The caller fills one chunk while two threads take the ones before it in
// order, one hashing and one writing them; a chunk is filled again once both
// are done with it. Hashing and writing each cost about as much as decoding,
// so on one thread together they held the decoder back.
class HashingWriter::Pipeline {
 public:
  static constexpr std::size_t kChunk = HashingWriter::kHandOverChunk;
  static constexpr std::size_t kChunks = HashingWriter::kChunksInFlight;

  // Throws when the buffers or the threads cannot be had; the caller's
  // writer and hasher are handed over only afterwards (adopt), so nothing
  // of theirs is lost then.
  Pipeline() {
    for (auto& chunk : chunks_) chunk = std::make_unique_for_overwrite<std::byte[]>(kChunk);
    hasher_thread_ = std::thread([this] { hash_chunks(); });
    try {
      writer_thread_ = std::thread([this] { write_chunks(); });
    } catch (...) {
      stop(/*write_queued=*/false);
      throw;
    }
  }

  // The threads touch these only for a chunk handed over later, under the
  // mutex that orders it after this.
  void adopt(BufferedWriter& inner, Sha256Hasher& hasher) {
    inner_.emplace(std::move(inner));
    hasher_ = std::move(hasher);
  }

  // Abandoned output (an error or a cancel upstream): queued chunks are
  // dropped instead of written.
  ~Pipeline() { stop(/*write_queued=*/false); }

  // The free part of the chunk being filled, once a chunk is free.
  std::expected<std::span<std::byte>, std::error_code> spare() {
    if (!holding_) {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [&] { return produced_ - std::min(hashed_, written_) < kChunks || error_; });
      if (error_) return std::unexpected(error_);
      holding_ = true;
    }
    return std::span<std::byte>(chunks_[produced_ % kChunks].get() + filled_, kChunk - filled_);
  }

  std::expected<void, std::error_code> commit(std::size_t n) {
    filled_ += n;
    if (filled_ == kChunk) return hand_over();
    return {};
  }

  std::expected<void, std::error_code> write(std::span<const std::byte> data) {
    while (!data.empty()) {
      auto room = spare();
      if (!room) return std::unexpected(room.error());
      const std::size_t n = std::min(data.size(), room->size());
      std::memcpy(room->data(), data.data(), n);
      data = data.subspan(n);
      if (auto r = commit(n); !r) return r;
    }
    return {};
  }

  // Hands over what is left, waits for the threads and gives their parts back.
  std::expected<std::pair<BufferedWriter, Sha256Hasher>, std::error_code> finish() {
    if (filled_ > 0) {
      if (auto r = hand_over(); !r) return std::unexpected(r.error());
    }
    stop(/*write_queued=*/true);
    if (error_) return std::unexpected(error_);
    return std::pair<BufferedWriter, Sha256Hasher>{std::move(*inner_), std::move(hasher_)};
  }

 private:
  std::expected<void, std::error_code> hand_over() {
    {
      std::lock_guard lock(mutex_);
      if (error_) {
        holding_ = false;  // so that spare() answers with the error from now on
        return std::unexpected(error_);
      }
      sizes_[produced_ % kChunks] = filled_;
      ++produced_;
    }
    ready_.notify_all();
    filled_ = 0;
    holding_ = false;
    return {};
  }

  // One of the two threads: takes each chunk in turn, `use`s it and counts
  // it in `taken`. Ends when the output is finished, abandoned or failed.
  template <typename Use>
  void take_chunks(std::uint64_t& taken, Use use) {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [&] { return taken < produced_ || closing_ || error_; });
      if (dropping_ || error_ || taken == produced_) return;
      const std::size_t index = taken % kChunks;
      const std::size_t size = sizes_[index];
      lock.unlock();
      auto used = use(std::span<const std::byte>(chunks_[index].get(), size));
      lock.lock();
      if (!used) {
        error_ = used.error();
        freed_.notify_one();
        ready_.notify_all();  // the other thread stops too
        return;
      }
      ++taken;
      freed_.notify_one();
    }
  }

  void hash_chunks() {
    take_chunks(hashed_, [&](std::span<const std::byte> bytes) -> std::expected<void, std::error_code> {
      hasher_.update(bytes);
      return {};
    });
  }

  void write_chunks() {
    take_chunks(written_, [&](std::span<const std::byte> bytes) { return inner_->write_all(bytes); });
  }

  void stop(bool write_queued) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      dropping_ = !write_queued;
    }
    ready_.notify_all();
    if (hasher_thread_.joinable()) hasher_thread_.join();
    if (writer_thread_.joinable()) writer_thread_.join();
  }

  std::array<std::unique_ptr<std::byte[]>, kChunks> chunks_;

  // Touched by the hashing and writing threads only while they run; by the
  // caller after stop().
  std::optional<BufferedWriter> inner_;
  Sha256Hasher hasher_;

  std::mutex mutex_;
  std::condition_variable ready_;  // a chunk handed over, or the end
  std::condition_variable freed_;  // a chunk hashed and written, or an error
  std::array<std::size_t, kChunks> sizes_{};
  // Chunks handed over, hashed and written so far; chunk n sits in slot n % kChunks.
  std::uint64_t produced_ = 0;  // changed only by the caller
  std::uint64_t hashed_ = 0;
  std::uint64_t written_ = 0;
  std::error_code error_;
  bool closing_ = false;
  bool dropping_ = false;

  // The caller's side.
  bool holding_ = false;  // the chunk of slot produced_ % kChunks is free to fill
  std::size_t filled_ = 0;

  std::thread hasher_thread_;
  std::thread writer_thread_;
};

HashingWriter::HashingWriter(BufferedWriter inner, std::uint64_t inline_output)
    : inner_(std::move(inner)), inline_output_(inline_output) {}

HashingWriter::~HashingWriter() = default;
HashingWriter::HashingWriter(HashingWriter&&) noexcept = default;
HashingWriter& HashingWriter::operator=(HashingWriter&&) noexcept = default;

void HashingWriter::start_pipeline_past(std::uint64_t count) {
  if (pipeline_ || pipeline_refused_ || count <= inline_output_) return;
  try {
    auto started = std::make_unique<Pipeline>();
    started->adopt(inner_, hasher_);
    pipeline_ = std::move(started);
  } catch (const std::exception&) {
    pipeline_refused_ = true;  // no memory or no thread to be had: this thread goes on alone
  }
}

std::expected<void, std::error_code> HashingWriter::write_all(std::span<const std::byte> data) {
  if (data.size() > limit_ - count_) return std::unexpected(exceeded_);
  offered_ = {};  // a write may move the room
  start_pipeline_past(count_ + data.size());
  auto r = pipeline_ ? pipeline_->write(data) : write_and_hash(inner_, hasher_, data);
  if (r) count_ += data.size();
  return r;
}

std::expected<std::span<std::byte>, std::error_code> HashingWriter::spare() {
  start_pipeline_past(count_ + 1);
  auto room = pipeline_ ? pipeline_->spare() : inner_.spare();
  if (room) offered_ = *room;
  return room;
}

std::expected<void, std::error_code> HashingWriter::commit(std::size_t n) {
  if (n == 0) return {};
  if (n > offered_.size()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (n > limit_ - count_) return std::unexpected(exceeded_);
  if (pipeline_) {
    if (auto r = pipeline_->commit(n); !r) {
      offered_ = {};  // the room is gone with the failed output: no second commit into it
      return r;
    }
  } else {
    hasher_.update(offered_.data(), n);
    inner_.commit(n);
  }
  offered_ = offered_.subspan(n);
  count_ += n;
  return {};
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
