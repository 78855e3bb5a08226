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
// Structures that cannot go to disk (the attribute maps of records and
// results, whose nodes grow with the number of attributes) come through
// charged_allocator and are also counted as fixed: a run sets a limit on them
// (fixed_limit), past which it cannot go on under its budget whatever it
// spills, and the allocation that would pass it calls the run's handler,
// which throws.
//
// The counts are atomic: any thread may charge and credit at any time. There
// is one ledger per process; a run measures what it holds as the difference
// from what was held when it started, so that the input it was handed (a pipe
// read into memory) and anything its caller keeps are not counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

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

  // What passing the limit on fixed memory does: throws, given the context
  // the limit was set with, the limit and the fixed bytes that would be held.
  using over_limit_handler = void (*)(const void* context, std::uint64_t limit,
                                      std::uint64_t needed);

  // Charges `bytes` of memory that cannot go to disk. Past the limit, credits
  // them again and calls the handler of the limit, which throws.
  void charge_fixed(std::uint64_t bytes) {
    const std::uint64_t now = fixed_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    const std::uint64_t limit = fixed_limit_.load(std::memory_order_relaxed);
    if (now > limit) {
      const over_limit_handler handler = handler_.load(std::memory_order_relaxed);
      const std::uint64_t base = fixed_base_.load(std::memory_order_relaxed);
      if (handler != nullptr) {
        fixed_.fetch_sub(bytes, std::memory_order_relaxed);
        handler(context_.load(std::memory_order_relaxed), limit - base, now - base);
      }
    }
    charge(bytes);
  }
  void credit_fixed(std::uint64_t bytes) {
    fixed_.fetch_sub(bytes, std::memory_order_relaxed);
    credit(bytes);
  }
  std::uint64_t fixed() const { return fixed_.load(std::memory_order_relaxed); }

  // While it lives, the fixed memory charged after it was made may take at
  // most `bytes`; one run at a time sets one.
  class fixed_limit {
   public:
    fixed_limit(std::uint64_t bytes, over_limit_handler handler, const void* context) {
      memory_ledger& ledger = shared();
      const std::uint64_t base = ledger.fixed();
      ledger.fixed_base_.store(base, std::memory_order_relaxed);
      ledger.context_.store(context, std::memory_order_relaxed);
      ledger.handler_.store(handler, std::memory_order_relaxed);
      ledger.fixed_limit_.store(base + std::min(bytes, unlimited - base),
                                std::memory_order_relaxed);
    }
    ~fixed_limit() {
      memory_ledger& ledger = shared();
      ledger.fixed_limit_.store(unlimited, std::memory_order_relaxed);
      ledger.handler_.store(nullptr, std::memory_order_relaxed);
    }
    fixed_limit(const fixed_limit&) = delete;
    fixed_limit& operator=(const fixed_limit&) = delete;
  };

  // The bytes charged and not yet credited.
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // The most used has been since the last reset_peak (or the start).
  std::uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  void reset_peak() { peak_.store(used(), std::memory_order_relaxed); }

 private:
  static constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  memory_ledger() = default;
  std::atomic<std::uint64_t> used_ = 0;
  std::atomic<std::uint64_t> peak_ = 0;
  std::atomic<std::uint64_t> fixed_ = 0;
  std::atomic<std::uint64_t> fixed_limit_ = unlimited;
  std::atomic<std::uint64_t> fixed_base_ = 0;
  std::atomic<over_limit_handler> handler_ = nullptr;
  std::atomic<const void*> context_ = nullptr;
};

// The heap's allocator, charging the ledger with what it gives as memory
// that cannot go to disk: the nodes of the maps of attributes and columns.
template <typename value>
class charged_allocator {
 public:
  using value_type = value;

  charged_allocator() = default;
  template <typename other>
  charged_allocator(const charged_allocator<other>&) {}

  value* allocate(std::size_t count) {
    memory_ledger::shared().charge_fixed(count * sizeof(value));
    try {
      return std::allocator<value>().allocate(count);
    } catch (...) {
      memory_ledger::shared().credit_fixed(count * sizeof(value));
      throw;
    }
  }
  void deallocate(value* array, std::size_t count) {
    memory_ledger::shared().credit_fixed(count * sizeof(value));
    std::allocator<value>().deallocate(array, count);
  }

  template <typename other>
  bool operator==(const charged_allocator<other>&) const {
    return true;
  }
};

}  // namespace natjoin
