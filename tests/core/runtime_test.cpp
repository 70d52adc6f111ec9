#include "core/runtime.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/deadline.h"
#include "core/runtime_async.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace qb {
namespace {

namespace asio = boost::asio;

TEST(Runtime, BlockingJobResultResumesTheCoroutine) {
  Runtime rt(2);
  auto body = [&]() -> asio::awaitable<int> {
    int v = co_await spawn_blocking(rt.blocking(), [] { return 41; });
    co_return v + 1;
  };
  EXPECT_EQ(block_on(rt, body()), 42);
}

TEST(Runtime, RunningJobsAreWaitedForAndQueuedOnesDropped) {
  std::atomic<int> finished{0};
  std::atomic<int> started{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  {
    BlockingPool pool(1);
    pool.submit([&, gate] {
      ++started;
      gate.wait();
      ++finished;
    });
    pool.submit([&] { ++finished; });  // queued behind the first, then dropped
    while (started.load() == 0) std::this_thread::yield();
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.set_value();
    });
    pool.shutdown();
    releaser.join();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(pool.submit([] {}));
  }
}

// Parameters by value: the coroutine frame owns them. The jobs are named before co_await (see
// spawn_blocking on g++ 12).
asio::awaitable<void> await_slow_job(BlockingPool& pool, std::string owned, std::shared_ptr<std::atomic<bool>> seen,
                                     std::shared_ptr<std::atomic<bool>> running) {
  auto job = [owned, seen, running] {
    *running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    *seen = owned.size() == 1000;
    return 0;
  };
  co_await spawn_blocking(pool, std::move(job));
}

asio::awaitable<int> leave_a_job_behind(Runtime& rt, std::shared_ptr<std::atomic<bool>> seen) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(rt.main_context(), await_slow_job(rt.blocking(), std::string(1000, 'x'), seen, running),
                 asio::detached);
  // Return only once the job runs, so that its awaiting coroutine is dropped mid-wait.
  auto wait_until_running = [running] {
    while (!running->load()) std::this_thread::yield();
    return 0;
  };
  co_await spawn_blocking(rt.blocking(), std::move(wait_until_running));
  co_return 0;
}

TEST(Runtime, AJobOutlivesTheCoroutineThatAwaitedIt) {
  auto seen = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(1);
    EXPECT_EQ(block_on(rt, leave_a_job_behind(rt, seen)), 0);
  }
  EXPECT_TRUE(seen->load());
}

// A job that waits for the test's word (at most a while), then returns the token it holds.
struct HeldJob {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};

  // Ends the job and waits until it has handed over its result (a job still queued at the pool's
  // shutdown would be dropped).
  void end_on(BlockingPool& pool) {
    release.set_value();
    for (int i = 0; i < 30000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool.shutdown();
  }
};

// The job's value, -1 when the deadline came first.
asio::awaitable<int> race_held_job(BlockingPool& pool, std::shared_ptr<HeldJob> held, std::shared_ptr<int> token,
                                   std::chrono::milliseconds limit, bool* finished_at_resume) {
  auto job = [held, token] {
    held->gate.wait_for(std::chrono::seconds(30));
    held->finished = true;
    return token;
  };
  auto blocking = spawn_blocking(pool, std::move(job));
  auto timed = within(std::move(blocking), limit);
  auto got = co_await std::move(timed);
  *finished_at_resume = held->finished.load();
  co_return got ? **got : -1;
}

// A deadline that passes first resumes its coroutine while the job still runs; the job runs on to
// its end and its result goes to no one. Nothing of either is left once the runtime is gone.
TEST(Runtime, ADeadlineAbandonsABlockingJobWhichStillRunsToItsEnd) {
  struct Case {
    const char* name;
    bool released_first;  // the job may end at once
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {{"job first", true, std::chrono::hours(1)},
                        {"deadline first", false, std::chrono::milliseconds(20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<int>(7);
    auto held = std::make_shared<HeldJob>();
    if (c.released_first) held->release.set_value();
    {
      Runtime rt(1);
      bool finished_at_resume = false;
      auto got = block_on(rt, race_held_job(rt.blocking(), held, token, c.limit, &finished_at_resume));
      EXPECT_EQ(got, c.released_first ? 7 : -1);
      EXPECT_EQ(finished_at_resume, c.released_first);
      if (!c.released_first) held->release.set_value();
    }
    // The runtime waited for the job; the dropped result and the coroutine are gone.
    EXPECT_TRUE(held->finished.load());
    EXPECT_EQ(token.use_count(), 1);
  }
}

asio::awaitable<int> await_held_job(BlockingPool& pool, std::shared_ptr<HeldJob> held) {
  auto job = [held] {
    held->started = true;
    held->gate.wait_for(std::chrono::seconds(30));
    held->finished = true;
    return 5;
  };
  auto blocking = spawn_blocking(pool, std::move(job));
  co_return co_await std::move(blocking);
}

// The job's end and a cancellation both resume the await on its context: whichever is queued
// first resumes it, once, and the other finds no one.
TEST(Runtime, AJobsEndAndACancellationResumeTheAwaitOnce) {
  for (bool job_first : {true, false}) {
    SCOPED_TRACE(job_first ? "job's end first" : "cancellation first");
    asio::io_context ctx;
    BlockingPool pool(1);
    auto held = std::make_shared<HeldJob>();
    asio::cancellation_signal cancel;
    int completions = 0;
    bool aborted = false;
    int value = 0;
    asio::co_spawn(ctx, await_held_job(pool, held),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int v) {
                     ++completions;
                     aborted = e != nullptr;
                     value = v;
                   }));
    ctx.poll();  // up to the job's hand-over
    if (job_first) held->end_on(pool);
    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(aborted, !job_first);
    if (job_first) {
      EXPECT_EQ(value, 5);
    }
    if (!job_first) {
      EXPECT_FALSE(held->finished.load());
      held->end_on(pool);
      ctx.poll();
      EXPECT_TRUE(held->finished.load());
      EXPECT_EQ(completions, 1);
    }
  }
}

TEST(Runtime, PoolGrowsUpToItsLimit) {
  BlockingPool pool(3);
  std::atomic<int> concurrent{0}, peak{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 6; ++i) {
    pool.submit([&, gate] {
      int now = ++concurrent;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      gate.wait();
      --concurrent;
    });
  }
  while (peak.load() < 3) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 3u);
  release.set_value();
  pool.shutdown();
  EXPECT_EQ(peak.load(), 3);
}

asio::awaitable<int> later_task() { co_return 7; }

TEST(Runtime, ATaskThatThrowsDoesNotStopTheWorkers) {
  Runtime rt(1);
  asio::post(rt.worker_context(0), [] { throw std::runtime_error("boom"); });
  std::promise<int> got;
  asio::co_spawn(rt.worker_context(0), later_task(), [&](std::exception_ptr, int v) { got.set_value(v); });
  EXPECT_EQ(got.get_future().get(), 7);
}

// Each awaits jobs from its own worker context and notes any resumption on another thread.
asio::awaitable<void> jobs_from(Runtime* rt, asio::io_context* home, std::shared_ptr<std::atomic<int>> off_home,
                                std::shared_ptr<std::atomic<int>> left, std::shared_ptr<std::promise<void>> done) {
  for (int i = 0; i < 20; ++i) {
    auto job = [] { return 1; };
    co_await spawn_blocking(rt->blocking(), std::move(job));
    if (!home->get_executor().running_in_this_thread()) ++*off_home;
  }
  if (--*left == 0) done->set_value();
}

TEST(Runtime, BlockingJobsResumeOnTheContextThatAwaitedThem) {
  Runtime rt(4);
  ASSERT_EQ(rt.worker_threads(), 4u);
  auto off_home = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(16);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  for (std::size_t i = 0; i < 16; ++i) {
    asio::io_context& home = rt.worker_context(i % 4);
    asio::co_spawn(home, jobs_from(&rt, &home, off_home, left, done), asio::detached);
  }
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(off_home->load(), 0);
}

TEST(Runtime, LeasesGoToTheContextWithFewestLiveConnections) {
  Runtime rt(3);
  WorkerContexts& w = rt.workers();
  ASSERT_EQ(w.size(), 3u);
  auto a = w.lease();
  auto b = w.lease();
  auto c = w.lease();
  // One each, in order, then the first of equals again.
  EXPECT_EQ(a.index(), 0u);
  EXPECT_EQ(b.index(), 1u);
  EXPECT_EQ(c.index(), 2u);
  EXPECT_EQ(&a.context(), &rt.worker_context(0));
  auto d = w.lease();
  EXPECT_EQ(d.index(), 0u);
  b.release();
  auto e = w.lease();
  EXPECT_EQ(e.index(), 1u);
  {
    auto moved = std::move(c);  // a moved lease counts once and ends once
    EXPECT_FALSE(c);
    EXPECT_EQ(w.live(2), 1u);
  }
  EXPECT_EQ(w.live(2), 0u);
  EXPECT_EQ(w.lease().index(), 2u);
  EXPECT_EQ(w.live(0), 2u);
  EXPECT_EQ(w.live(1), 1u);
  EXPECT_FALSE(Runtime(0).workers().lease());
}

// Each context is run by one thread of its own: the two never run on the same thread, and each
// always on the same one.
TEST(Runtime, EachWorkerContextHasAThreadOfItsOwn) {
  std::promise<std::thread::id> first, second, first_again;
  Runtime rt(2);  // after the promises: its threads stop before they go
  asio::post(rt.worker_context(0), [&] { first.set_value(std::this_thread::get_id()); });
  asio::post(rt.worker_context(1), [&] { second.set_value(std::this_thread::get_id()); });
  auto f1 = first.get_future(), f2 = second.get_future(), f3 = first_again.get_future();
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  asio::post(rt.worker_context(0), [&] { first_again.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(f3.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto one = f1.get();
  EXPECT_NE(one, f2.get());
  EXPECT_EQ(one, f3.get());
}

TEST(Runtime, WorkerCountFromEnvironment) {
  {
    test::ScopedEnv env("TOKIO_WORKER_THREADS", "3");
    EXPECT_EQ(*worker_threads_from_env(), 3u);
    env.set("TOKIO_WORKER_THREADS", "+4");
    EXPECT_EQ(*worker_threads_from_env(), 4u);
    for (const char* bad : {"0", "-1", "two", "3x", "", "+", "++4", "+-4", "+0", " 4", "4 "}) {
      env.set("TOKIO_WORKER_THREADS", bad);
      auto r = worker_threads_from_env();
      ASSERT_FALSE(r) << bad;
      EXPECT_NE(r.error().display().find("Failed building the Runtime"), std::string::npos);
    }
  }
  test::ScopedEnv unset("TOKIO_WORKER_THREADS", std::nullopt);
  EXPECT_GE(*worker_threads_from_env(), 1u);
}

asio::awaitable<int> await_a_job(Runtime& rt) {
  auto job = [] { return 5; };
  int v = co_await spawn_blocking(rt.blocking(), std::move(job));
  co_return v + 1;
}

// Run in a child that can start no thread; exits 0 when everything held, printing the build error.
void without_threads() {
  if (!test::forbid_new_threads()) std::_Exit(2);
  auto refused = Runtime::build(2);
  if (refused) std::_Exit(3);
  auto no_workers = Runtime::build(0);  // starts no thread itself
  if (!no_workers) std::_Exit(4);
  BlockingPool pool(4);
  if (pool.submit([] {})) std::_Exit(5);  // no thread started and none running: handed back
  // The job the pool cannot take runs where it is awaited.
  if (block_on(**no_workers, await_a_job(**no_workers)) != 6) std::_Exit(6);
  const std::string line = refused.error().display() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(0);
}

TEST(RuntimeDeathTest, NoThreadGivesTheBuildErrorAndJobsRunWhereAwaited) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(without_threads(), ::testing::ExitedWithCode(0),
              "Failed building the Runtime: Resource temporarily unavailable \\(os error [0-9]+\\)");
}

}  // namespace
}  // namespace qb
