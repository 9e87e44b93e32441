#include "kel/launcher/async_runtime.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

namespace kel::launcher {
namespace {

constexpr auto kIdleLife = std::chrono::seconds(10);

// The slots whose freed slot this thread is handing on, and the holds let go
// meanwhile by the starts it ran.
thread_local AnswerSlots* handing_on = nullptr;
thread_local std::size_t handed_back = 0;

void run_guarded(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kel: a command stopped with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kel: a command stopped with an exception\n");
  }
}

// A start that fails (no memory to queue the call) drops its call, whose
// hold has come back by then; the calls after it still start.
void start_or_drop(AnswerSlots::Start& start, AnswerHold hold) {
  try {
    start(std::move(hold));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kel: a media call could not start: %s\n", e.what());
  }
}

// Blocks from this size up are mapped on their own, and unmapped when freed.
constexpr int kLargeBlock = 256 * 1024;

}  // namespace

void return_large_blocks_when_freed() {
  // glibc raises its threshold for such blocks to the size of each large
  // block freed, so that a run of icons (the bodies, their data URLs, their
  // JSON texts and envelopes, 1 to 8 MiB each) comes from the arenas of the
  // threads that made them, which keep the freed blocks: 300 icons of 1 MiB
  // left 216 MB free but kept in the arenas, beside the cache's 64 MB. A
  // fixed threshold keeps that figure off the arenas, for a page fault per
  // page of each such block.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

std::shared_ptr<AnswerSlots> AnswerSlots::make(std::size_t slots) {
  return std::shared_ptr<AnswerSlots>(new AnswerSlots(slots));
}

AnswerHold AnswerSlots::hold() {
  // Points at the slots themselves, which it keeps alive until it lets go.
  return AnswerHold(this, [self = shared_from_this()](const void*) { self->leave(); });
}

void AnswerSlots::enter(Start start) {
  {
    std::lock_guard lock(mutex_);
    if (!open_ && taken_ >= slots_) {
      waiting_.push_back(std::move(start));
      return;
    }
    ++taken_;
  }
  start(hold());
}

void AnswerSlots::leave() {
  // A start that lets go of its hold at once (a pool that cannot take the
  // call drops it) comes back here: the loop below hands that slot on as
  // well, rather than a deeper call per call in line.
  if (handing_on == this) {
    ++handed_back;
    return;
  }
  AnswerSlots* outer = std::exchange(handing_on, this);
  const std::size_t outer_back = std::exchange(handed_back, 0);
  for (std::size_t freed = 1; freed > 0; freed += std::exchange(handed_back, 0)) {
    Start next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        taken_ -= freed;
        break;
      }
      // A freed slot passes to the first call in line.
      next = std::move(waiting_.front());
      waiting_.pop_front();
      --freed;
    }
    start_or_drop(next, hold());
  }
  handing_on = outer;
  handed_back = outer_back;
}

void AnswerSlots::open() {
  std::deque<Start> waiting;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    waiting.swap(waiting_);
    taken_ += waiting.size();
  }
  for (Start& start : waiting) start_or_drop(start, hold());
}

std::size_t AnswerSlots::taken() {
  std::lock_guard lock(mutex_);
  return taken_;
}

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
  // Dropped outside the lock: what it owns may call into the pool again.
  std::function<void()> orphan;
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
          orphan = std::move(queue_.back());  // dropping it answers its command as ended
          queue_.pop_back();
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
      media_(std::make_unique<BlockingPool>(max_media_threads)),
      media_slots_(AnswerSlots::make(max_media_threads)),
      answer_slots_(AnswerSlots::make(max_media_threads)) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker(); });
}

AsyncRuntime::~AsyncRuntime() {
  media_slots_->open();
  answer_slots_->open();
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

void AsyncRuntime::spawn_media(std::function<void(AnswerHold)> work) {
  std::shared_ptr<Outstanding> held = hold();
  if (!held) return;
  // `held` is kept by the call in line and then by the pool's copy, so the
  // destructor waits for both.
  media_slots_->enter([this, held, work = std::move(work)](AnswerHold slot) mutable {
    media_->spawn([held, work = std::move(work), slot = std::move(slot)]() mutable { work(std::move(slot)); });
  });
}

void AsyncRuntime::spawn_media_answer(std::function<void(AnswerHold)> work) {
  std::shared_ptr<Outstanding> held = hold();
  if (!held) return;
  // A slot is freed on the thread of whoever let go of its hold (the
  // window's, for one): the answer is made on a worker instead.
  answer_slots_->enter([this, held, work = std::move(work)](AnswerHold slot) mutable {
    spawn([held, work = std::move(work), slot = std::move(slot)]() mutable { work(std::move(slot)); });
  });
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
