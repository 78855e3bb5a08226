// The thread pool: every task runs once whatever the thread count, and a
// task's failure reaches the caller once, as it would on one thread.
#include "common/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace natjoin {
namespace {

TEST(workers, every_task_runs_once) {
  const struct {
    std::size_t threads;
    std::size_t tasks;
  } cases[] = {{1, 0}, {1, 5}, {2, 1}, {2, 1000}, {4, 3}, {8, 257}};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(std::to_string(test_case.threads) + " threads, " +
                 std::to_string(test_case.tasks) + " tasks");
    workers pool(test_case.threads);
    EXPECT_EQ(test_case.threads, pool.size());
    // Twice, so that a pool is seen to take a second job after the first.
    for (int job = 0; job < 2; ++job) {
      std::vector<std::atomic<int>> runs(test_case.tasks);
      pool.run(test_case.tasks, [&](std::size_t task) { ++runs[task]; });
      for (std::size_t task = 0; task < test_case.tasks; ++task) EXPECT_EQ(1, runs[task].load());
    }
  }
}

TEST(workers, a_failing_task_reaches_the_caller_and_the_pool_goes_on) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    workers pool(threads);
    std::atomic<std::size_t> started{0};
    // Every other task takes a millisecond, so that the others cannot run
    // through all of them in the moment between the throw and the pool's
    // noting it, however the threads are scheduled.
    EXPECT_THROW(pool.run(10000,
                          [&](std::size_t task) {
                            ++started;
                            if (task == 2) throw std::bad_alloc();
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          }),
                 std::bad_alloc);
    // Tasks stop being handed out once one has failed.
    EXPECT_LT(started.load(), 10000u);
    std::atomic<std::size_t> after{0};
    pool.run(100, [&](std::size_t) { ++after; });
    EXPECT_EQ(100u, after.load());
  }
}

TEST(workers, thread_counts_are_bounded) {
  EXPECT_EQ(1u, workers(0).size());
  EXPECT_GE(workers::available(), 1u);
  EXPECT_LE(workers::available(), most_threads);
}

}  // namespace
}  // namespace natjoin
