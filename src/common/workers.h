// The threads of a run, behind one call: "run these tasks". A join splits its
// work into numbered tasks (morsels of rows, partitions of a table) and says
// where each task's result goes by its number, so what it computes never
// depends on which thread ran which task, or in what order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "os/threads.h"

namespace natjoin {

// How finely the joins cut their work. The results never depend on it; tests
// make it tiny, so that small inputs take every path many threads take.
struct work_grain {
  // Rows per task of a pass over rows.
  std::size_t morsel_rows = std::size_t{1} << 16;
  // Rows per partition of a hash table that a partition's region and groups
  // stay within a core's second-level cache at.
  std::size_t partition_rows = 8192;
  // Left rows per task when the last join is probed, and result rows per
  // piece of it that a thread formats.
  std::size_t probe_rows = 4096;
  std::size_t piece_rows = 8192;
  // Bytes per task when a relation's rows are cut on every thread.
  std::size_t cut_bytes = std::size_t{1} << 20;
};

// The host would not start a thread (its limit on processes or threads, or
// its memory). what() is "cannot start a thread: REASON".
class thread_start_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class workers {
 public:
  // `threads` threads in all, the caller's included (at least one); the
  // others are started here and wait for work until destruction. Throws
  // thread_start_error, with none of them left running, when one cannot be
  // started: the count asked for is the count a run gets.
  explicit workers(std::size_t threads = 1, work_grain grain = {});
  ~workers();
  workers(const workers&) = delete;
  workers& operator=(const workers&) = delete;

  std::size_t size() const { return helpers_.size() + 1; }
  const work_grain& grain() const { return grain_; }
  // Changes the grain between runs (never while one is in progress).
  void set_grain(work_grain grain);

  // Calls task(number) once for every number in [0, tasks), spread over all
  // threads, and returns when every call has returned. Tasks must not call
  // run themselves. When a task throws, no further task is started, the
  // running ones finish, and the first exception is rethrown here: a failure
  // on any thread reaches the caller as it would on one.
  void run(std::size_t tasks, const std::function<void(std::size_t)>& task);

  // The thread count to use when none is asked for: the processors this
  // process may run on.
  static std::size_t available();

 private:
  void help();
  void take_tasks();
  // Ends and joins the helpers.
  void stop();

  work_grain grain_;
  // Started with os_thread: a stack of a set size each.
  std::vector<os_thread> helpers_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The current job; generation_ counts jobs so that a helper joins each once.
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t tasks_ = 0;
  std::size_t next_ = 0;
  std::size_t busy_ = 0;
  std::size_t generation_ = 0;
  std::exception_ptr failure_;
  bool stopping_ = false;
};

// The largest thread count --threads and NATJOIN_THREADS take.
inline constexpr std::size_t most_threads = 1024;

}  // namespace natjoin
