#include "kel/launcher/async_runtime.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

namespace kel::launcher {
namespace {

constexpr auto kIdleLife = std::chrono::seconds(10);

void run_guarded(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kel: a command stopped with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kel: a command stopped with an exception\n");
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> left;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    ended_.wait(lock, [this] { return running_.empty(); });
    left = std::move(leaving_);
  }
  join_all(std::move(left));
}

void BlockingPool::join_all(std::vector<std::thread> threads) {
  for (auto& t : threads) t.join();
}

void BlockingPool::spawn(std::function<void()> work) {
  std::vector<std::thread> left;
  {
    std::lock_guard lock(mutex_);
    left = std::move(leaving_);
    queue_.push_back(std::move(work));
    if (idle_ >= queue_.size() || running_.size() >= max_threads_) {
      ready_.notify_one();
    } else {
      // A thread that cannot be made leaves the call queued for a running one.
      // The new thread reaches its slot only under the lock, once it is filled.
      const ThreadSlot slot = running_.emplace(running_.end());
      try {
        *slot = std::thread([this, slot] { thread_body(slot); });
      } catch (const std::system_error&) {
        running_.erase(slot);
        if (running_.empty()) {
          std::function<void()> orphan = std::move(queue_.back());
          queue_.pop_back();
          orphan = nullptr;  // dropping it answers its command as ended
        }
      }
    }
  }
  join_all(std::move(left));
}

void BlockingPool::thread_body(ThreadSlot slot) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = ready_.wait_for(lock, kIdleLife, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty() && (stopping_ || !woke)) break;
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(work);
    work = nullptr;
    lock.lock();
  }
  leaving_.push_back(std::move(*slot));
  running_.erase(slot);
  ended_.notify_all();
}

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t max_blocking_threads, std::size_t max_media_threads)
    : blocking_(std::make_unique<BlockingPool>(max_blocking_threads)),
      media_(std::make_unique<BlockingPool>(max_media_threads)) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker(); });
}

AsyncRuntime::~AsyncRuntime() {
  {
    std::unique_lock lock(mutex_);
    quiet_.wait(lock, [this] { return outstanding_ == 0; });
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
  media_.reset();
  blocking_.reset();
}

std::shared_ptr<AsyncRuntime::Outstanding> AsyncRuntime::hold() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return nullptr;
    ++outstanding_;
  }
  return std::make_shared<Outstanding>(*this);
}

void AsyncRuntime::release() {
  std::lock_guard lock(mutex_);
  if (--outstanding_ == 0) quiet_.notify_all();
}

void AsyncRuntime::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
    ++outstanding_;
  }
  ready_.notify_one();
}

void AsyncRuntime::worker() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(work);
    // What the item owns goes before it stops counting.
    work = nullptr;
    release();
  }
}

}  // namespace kel::launcher
