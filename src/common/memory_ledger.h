// The one account of the memory a run's growing structures take: columns,
// hash tables, match arrays, the ordered writer's pieces, spill buffers.
// Each charges the ledger with its real size when it allocates and is
// credited when it frees it; the fold asks the ledger what is held before a
// step and whether the step fits, instead of guessing.
//
// Every array that comes through large_allocator (os/large_allocator.h) is
// charged there, whatever its size, so that vectors of that allocator need
// nothing more. Anything else charges through a memory_charge.
//
// The counts are atomic: any thread may charge and credit at any time. There
// is one ledger per process; a run measures what it holds as the difference
// from what was held when it started, so that the input it was handed (a pipe
// read into memory) and anything its caller keeps are not counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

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

// A charge held for as long as the object lives: for memory that does not
// come through large_allocator. Moving it moves the charge.
class memory_charge {
 public:
  memory_charge() = default;
  explicit memory_charge(std::uint64_t bytes) { set(bytes); }
  ~memory_charge() { set(0); }
  memory_charge(const memory_charge&) = delete;
  memory_charge& operator=(const memory_charge&) = delete;
  memory_charge(memory_charge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  memory_charge& operator=(memory_charge&& other) noexcept {
    if (this != &other) {
      set(0);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }

  // Makes the charge `bytes`: the structure grew or shrank to that size.
  void set(std::uint64_t bytes) {
    if (bytes > bytes_) memory_ledger::shared().charge(bytes - bytes_);
    if (bytes < bytes_) memory_ledger::shared().credit(bytes_ - bytes);
    bytes_ = bytes;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

}  // namespace natjoin
