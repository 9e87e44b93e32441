// The runtime's end: work still under way when it is destroyed runs to its
// end, blocking work that a continuation starts included, before the
// blocking pool goes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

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
