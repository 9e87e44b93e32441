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
