/*
 * Runs numbered tasks on a fixed set of threads, the caller among them. run() publishes a job in
 * task_, tasks_ and next_ under lock_ and steps generation_ to wake the helpers; each thread then
 * claims numbers in take_tasks() under that lock and calls the task with it released. run()
 * returns only when no call is in progress, so the caller's task object outlives its uses. The
 * fields hold one job, so two runs must not overlap.
 */
#include "common/workers.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "os/threads.h"

namespace natjoin {

void workers::set_grain(work_grain grain) {
  // Bounded so that no count of morsels or rounds can wrap around.
  constexpr std::size_t largest = std::size_t{1} << 32;
  grain_.morsel_rows = std::clamp<std::size_t>(grain.morsel_rows, 1, largest);
  grain_.partition_rows = std::clamp<std::size_t>(grain.partition_rows, 1, largest);
  grain_.probe_rows = std::clamp<std::size_t>(grain.probe_rows, 1, largest);
  grain_.piece_rows = std::clamp<std::size_t>(grain.piece_rows, 1, largest);
  grain_.cut_bytes = std::clamp<std::size_t>(grain.cut_bytes, 1, largest);
}

workers::workers(std::size_t threads, work_grain grain) {
  set_grain(grain);
  // A count of 0 becomes 1, so threads - 1 below cannot wrap.
  threads = std::clamp<std::size_t>(threads, 1, most_threads);
  helpers_.reserve(threads - 1);
  // The pool's stacks take the same address space whatever the count.
  const std::size_t stack = pool_stack_bytes(threads);
  for (std::size_t started = 1; started < threads; ++started) {
    try {
      helpers_.emplace_back([this] { help(); }, stack);
    } catch (const std::system_error& error) {
      // Reported rather than run on fewer threads: a run that quietly takes
      // a fraction of the cores asked for would only look slow.
      stop();
      // A constructor that throws gets no destructor call, so the helpers already started had to
      // be joined first.
      throw thread_start_error("cannot start a thread: " + error.code().message());
    }
  }
}

workers::~workers() { stop(); }

void workers::stop() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (os_thread& helper : helpers_) helper.join();
  helpers_.clear();
}

void workers::run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
  if (helpers_.empty() || tasks <= 1) {
    for (std::size_t number = 0; number < tasks; ++number) task(number);
    return;
  }
  std::unique_lock<std::mutex> hold(lock_);
  task_ = &task;
  tasks_ = tasks;
  next_ = 0;
  failure_ = nullptr;
  ++generation_;
  wake_.notify_all();
  hold.unlock();
  take_tasks();
  hold.lock();
  done_.wait(hold, [this] { return busy_ == 0 && (next_ >= tasks_ || failure_ != nullptr); });
  task_ = nullptr;
  // A helper that wakes only now finds next_ < 0 false and leaves without touching task_.
  tasks_ = 0;
  std::exception_ptr failure = std::move(failure_);
  failure_ = nullptr;
  hold.unlock();
  if (failure != nullptr) std::rethrow_exception(failure);
}

void workers::help() {
  std::size_t seen = 0;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    hold.unlock();
    take_tasks();
    hold.lock();
  }
}

void workers::take_tasks() {
  std::unique_lock<std::mutex> hold(lock_);
  while (next_ < tasks_ && failure_ == nullptr) {
    const std::size_t number = next_++;
    const std::function<void(std::size_t)>& task = *task_;
    // Raised in the same hold of the lock as the claim; otherwise run() could see no numbers left
    // and nobody busy while this task had yet to start.
    ++busy_;
    hold.unlock();
    std::exception_ptr failure;
    try {
      task(number);
    } catch (...) {
      failure = std::current_exception();
    }
    hold.lock();
    if (failure != nullptr && failure_ == nullptr) failure_ = std::move(failure);
    --busy_;
  }
  if (busy_ == 0) done_.notify_all();
}

std::size_t workers::available() {
  return std::clamp<std::size_t>(processors_available(), 1, most_threads);
}

}  // namespace natjoin
