#pragma once
// The workers on which asynchronous commands run, so that the main thread
// (window and inline commands) never waits for them, and a separate pool for
// blocking work (server calls, the network self-test, the launcher update),
// so that a call that waits for the network never holds up a worker that
// other commands need. The page's media requests come by the thousand (one
// per icon) and have a small pool of their own, as browsers keep a few
// connections to one host: however many wait, the other commands' server
// calls find the blocking pool free. Each media call also keeps its slot
// until its answer has been taken up by whoever reads it, so that a reader
// slower than the server slows the fetches instead of piling up bodies.
// Answers that need no fetch (kept in memory) have slots of their own, so
// that they wait only for the reader, never behind fetches.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kel::launcher {

// Kept by an answer's text on its way to the reader, and dropped once the
// reader has it (or the text is dropped): see AnswerSlots.
using AnswerHold = std::shared_ptr<const void>;

// At most `slots` calls at a time, each from its start until its answer has
// been taken up: a started call gets a hold, and its slot is free again once
// every copy of the hold is gone. The calls beyond wait in line, in order,
// without a thread, and start on the thread that frees a slot.
class AnswerSlots : public std::enable_shared_from_this<AnswerSlots> {
 public:
  using Start = std::function<void(AnswerHold)>;

  // Made shared: a hold keeps its slots alive.
  static std::shared_ptr<AnswerSlots> make(std::size_t slots);

  // Runs `start` now when a slot is free, else once one is.
  void enter(Start start);
  // From now on every call starts at once, those in line first: for the end,
  // when the answers' readers may be gone.
  void open();

  // Calls started and not yet let go.
  std::size_t taken();

 private:
  explicit AnswerSlots(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}
  AnswerHold hold();
  void leave();

  const std::size_t slots_;
  std::mutex mutex_;
  std::deque<Start> waiting_;
  std::size_t taken_ = 0;
  bool open_ = false;
};

// Threads made on demand for blocking calls: a call starts at once on an
// idle thread or on a new one, up to `max_threads`; beyond that it waits in
// line. Idle threads end after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  // Waits for every queued and running call, then for the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void spawn(std::function<void()> work);

 private:
  using ThreadSlot = std::list<std::thread>::iterator;
  void thread_body(ThreadSlot slot);
  // Joins the threads that have left, so that none outlives the pool: a
  // thread's own clean-up (thread-local state of the libraries it called)
  // runs after it has let go of the pool, and must not meet the program's
  // exit.
  static void join_all(std::vector<std::thread> threads);

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> running_;    // one per thread that has not left
  std::vector<std::thread> leaving_;  // threads that have left, to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Has the C allocator give every large block back to the system when it is
// freed, for the whole process; called once at start-up, before the runtime.
void return_large_blocks_when_freed();

class AsyncRuntime {
 public:
  static constexpr std::size_t kMediaThreads = 6;

  explicit AsyncRuntime(std::size_t workers, std::size_t max_blocking_threads = 64,
                        std::size_t max_media_threads = kMediaThreads);
  // Waits until no work is queued or running anywhere (so the continuations
  // of blocking calls run, and the blocking work they start runs too), then
  // joins the workers, and only then ends the blocking pools: nothing can
  // call into a pool that is gone. Media calls waiting for a slot start at
  // once: the readers of the answers before them may be gone.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `work` on a worker. A work item that throws is dropped, and so is
  // work handed in once the runtime is being destroyed.
  void spawn(std::function<void()> work);

  // Runs `work` on the blocking pool, then `then(result)` on a worker; no
  // worker waits in between.
  template <class Work, class Then>
  void spawn_blocking(Work work, Then then) {
    spawn_on(*blocking_, std::move(work), std::move(then));
  }
  // Runs `work(hold)` on the media pool once one of its `max_media_threads`
  // slots is free; the slot stays taken until every copy of `hold` is gone,
  // so the work hands the hold on with its answer. The rest wait in line
  // without a thread.
  void spawn_media(std::function<void(AnswerHold)> work);
  // Runs `work(hold)` on a worker once one of `max_media_threads` slots for
  // answers from memory is free, held as spawn_media's are; these slots are
  // apart from the fetches', so a slow server holds none of them.
  void spawn_media_answer(std::function<void(AnswerHold)> work);

 private:
  template <class Work, class Then>
  void spawn_on(BlockingPool& pool, Work work, Then then) {
    using Result = std::invoke_result_t<Work&>;
    std::shared_ptr<Outstanding> held = hold();
    if (!held) return;
    // `held` lives as long as the pool's copy of the call, which is dropped
    // only after the continuation has been queued: the count never reaches
    // zero in between, also when the call throws or the pool drops it.
    pool.spawn([this, held, work = std::move(work), then = std::move(then)]() mutable {
      auto result = std::make_shared<Result>(work());
      spawn([then = std::move(then), result]() mutable { then(std::move(*result)); });
    });
  }

  // One piece of work that the destructor waits for.
  class Outstanding {
   public:
    explicit Outstanding(AsyncRuntime& runtime) : runtime_(runtime) {}
    Outstanding(const Outstanding&) = delete;
    Outstanding& operator=(const Outstanding&) = delete;
    ~Outstanding() { runtime_.release(); }

   private:
    AsyncRuntime& runtime_;
  };
  std::shared_ptr<Outstanding> hold();  // none once the runtime is stopping
  void release();
  void worker();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable quiet_;
  std::deque<std::function<void()>> queue_;
  std::size_t outstanding_ = 0;  // queued and running work items, blocking calls in flight
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<BlockingPool> media_;
  std::shared_ptr<AnswerSlots> media_slots_;
  std::shared_ptr<AnswerSlots> answer_slots_;  // answers from memory
};

}  // namespace kel::launcher
