// The runtime's end: work still under way when it is destroyed runs to its
// end, blocking work that a continuation starts included, before the
// blocking pool goes. The media slots: a call starts once a slot is free,
// and its slot is free again when its hold is let go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kel/launcher/async_runtime.hpp"

using namespace kel::launcher;
using namespace std::chrono_literals;

namespace {

TEST(AsyncRuntime, ADestroyedRuntimeFinishesTheBlockingWorkThatAContinuationStarts) {
  std::atomic<int> steps = 0;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto runtime = std::make_unique<AsyncRuntime>(2);
  AsyncRuntime& rt = *runtime;
  rt.spawn_blocking(
      [opened, &steps] {
        opened.wait();
        return ++steps;
      },
      [&rt, &steps](int) {
        ++steps;
        // A worker that starts blocking work while the runtime is being destroyed.
        rt.spawn_blocking([&steps] { return ++steps; }, [&steps](int) { ++steps; });
      });
  std::thread destroyer([&] { runtime.reset(); });
  // The destructor is under way before the first call ends.
  std::this_thread::sleep_for(300ms);
  gate.set_value();
  destroyer.join();
  EXPECT_EQ(steps.load(), 4);
}

TEST(AnswerSlots, CallsStartInOrderAsHoldsAreLetGoAndAllAtOnceWhenOpened) {
  auto slots = AnswerSlots::make(2);
  std::vector<int> started;
  std::vector<AnswerHold> holds;
  for (int i = 0; i < 5; ++i) {
    slots->enter([&, i](AnswerHold hold) {
      started.push_back(i);
      holds.push_back(std::move(hold));
    });
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  AnswerHold copy = holds[1];
  holds[1] = nullptr;
  EXPECT_EQ(started, (std::vector<int>{0, 1})) << "a copy of the hold keeps its slot";
  copy = nullptr;
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  holds[0] = nullptr;
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(slots->taken(), 2u);
  slots->open();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
  slots->enter([&](AnswerHold hold) {
    started.push_back(5);
    holds.push_back(std::move(hold));
  });
  EXPECT_EQ(started.back(), 5) << "an open line starts every call at once";
  holds.clear();
  EXPECT_EQ(slots->taken(), 0u);
}

// Starts that let go of their hold at once (a pool that cannot take a call
// drops it) hand the slot on along the whole line, without a deeper call for
// each call in line: a long line does not run out of stack.
TEST(AnswerSlots, StartsThatLetGoAtOnceHandTheSlotOnAlongTheLine) {
  auto slots = AnswerSlots::make(1);
  AnswerHold first;
  slots->enter([&](AnswerHold hold) { first = std::move(hold); });
  int dropped = 0;
  constexpr int kLine = 200'000;
  for (int i = 0; i < kLine; ++i) slots->enter([&](AnswerHold) { ++dropped; });
  EXPECT_EQ(dropped, 0);
  first = nullptr;
  EXPECT_EQ(dropped, kLine);
  EXPECT_EQ(slots->taken(), 0u);
}

// Answers whose readers are gone (a window that has closed) never let go of
// their holds: the runtime's end still runs every media call in line, in
// the fetches' line and in that of answers from memory.
TEST(AsyncRuntime, ItsEndRunsTheMediaCallsWaitingBehindAnswersNeverTakenUp) {
  std::mutex mutex;
  bool keep = true;
  std::vector<AnswerHold> never_taken;
  std::atomic<int> ran = 0;
  auto runtime = std::make_unique<AsyncRuntime>(1, 4, 2);
  auto keep_hold = [&](AnswerHold hold) {
    ++ran;
    std::lock_guard lock(mutex);
    if (keep) never_taken.push_back(std::move(hold));
  };
  for (int i = 0; i < 6; ++i) {
    runtime->spawn_media(keep_hold);
    runtime->spawn_media_answer(keep_hold);
  }
  std::promise<void> ended;
  auto end = ended.get_future();
  std::thread destroyer([&] {
    runtime.reset();
    ended.set_value();
  });
  const bool in_time = end.wait_for(60s) == std::future_status::ready;
  {
    // Lets a runtime that waits for them end after all.
    std::lock_guard lock(mutex);
    keep = false;
    never_taken.clear();
  }
  destroyer.join();
  EXPECT_TRUE(in_time) << "the end waited for readers that are gone";
  EXPECT_EQ(ran.load(), 12);
}

TEST(AsyncRuntime, QueuedWorkAndABlockingCallThatThrowsDoNotHoldUpTheEnd) {
  std::atomic<int> ran = 0;
  {
    AsyncRuntime runtime(1);
    runtime.spawn_blocking([]() -> int { throw std::runtime_error("dropped"); }, [&ran](int) { ran += 100; });
    for (int i = 0; i < 10; ++i) runtime.spawn([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace

// A pool thread's own clean-up (the thread-local state that libraries such
// as libcrypto keep) runs after the thread has let go of the pool. The pool's
// end waits for it, so that no such clean-up meets the program's exit.
struct ThreadEnd {
  std::atomic<bool>* started = nullptr;
  std::atomic<bool>* release = nullptr;
  std::atomic<bool>* done = nullptr;
  ~ThreadEnd() {
    if (started == nullptr) return;
    *started = true;
    while (!*release) std::this_thread::yield();
    *done = true;
  }
};
thread_local ThreadEnd thread_end;

TEST(BlockingPool, ItsEndWaitsForTheThreadsOwnCleanUp) {
  std::atomic<bool> started = false, release = false, done = false, pool_gone = false;
  auto pool = std::make_unique<BlockingPool>(1);
  pool->spawn([&] {
    thread_end.release = &release;
    thread_end.done = &done;
    thread_end.started = &started;
  });
  // The clean-up is let go once the pool's end has returned, or after a
  // while in which an end that waits for it never returns.
  std::thread releaser([&] {
    while (!started) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!pool_gone && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    release = true;
  });
  pool.reset();
  pool_gone = true;
  EXPECT_TRUE(done) << "the pool ended before its thread had";
  releaser.join();
}
