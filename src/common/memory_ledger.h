// The one account of the memory a run's growing structures take: columns,
// hash tables, match arrays, the ordered writer's pieces, spill buffers.
// Each charges the ledger with its real size when it allocates and is
// credited when it frees it; the fold asks the ledger what is held before a
// step and whether the step fits, instead of guessing.
//
// Every array that comes through large_allocator (os/large_allocator.h) is
// charged there, whatever its size, and credited when it is given back: a
// vector of that allocator is its own charge, held for as long as it holds
// its array, so the growing structures of a run are all such vectors.
//
// The counts are atomic: any thread may charge and credit at any time. There
// is one ledger per process; a run measures what it holds as the difference
// from what was held when it started, so that the input it was handed (a pipe
// read into memory) and anything its caller keeps are not counted.
#pragma once

#include <atomic>
#include <cstdint>

namespace natjoin {

class memory_ledger {
 public:
  static memory_ledger& shared() {
    static memory_ledger ledger;
    return ledger;
  }

  void charge(std::uint64_t bytes) {
    const std::uint64_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void credit(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  // The bytes charged and not yet credited.
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // The most used has been since the last reset_peak (or the start).
  std::uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  void reset_peak() { peak_.store(used(), std::memory_order_relaxed); }

 private:
  memory_ledger() = default;
  std::atomic<std::uint64_t> used_ = 0;
  std::atomic<std::uint64_t> peak_ = 0;
};

}  // namespace natjoin
