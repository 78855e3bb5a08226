// An allocator for the large arrays of a run (the input's bytes, columns of
// offsets, hash tables). Arrays of a megabyte or more get pages of their own,
// which the kernel may back with huge pages: a run touches hundreds of
// megabytes once each, and taking them 2 MiB at a time instead of 4 KiB
// saves most of the page faults (the pages are memory.h's). Smaller arrays
// come from the heap.
//
// Every array it gives, large or small, is charged to the memory ledger
// (os/memory_ledger.h) until it is given back.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "os/memory.h"
#include "os/memory_ledger.h"

namespace natjoin {

inline constexpr std::size_t large_array_bytes = std::size_t{1} << 20;

template <typename value>
class large_allocator {
 public:
  using value_type = value;

  large_allocator() = default;
  template <typename other>
  large_allocator(const large_allocator<other>&) {}

  value* allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(value)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(value);
    value* const array = bytes >= large_array_bytes ? static_cast<value*>(allocate_pages(bytes))
                                                    : std::allocator<value>().allocate(count);
    memory_ledger::shared().charge(bytes);
    return array;
  }
  void deallocate(value* array, std::size_t count) {
    const std::size_t bytes = count * sizeof(value);
    memory_ledger::shared().credit(bytes);
    if (bytes >= large_array_bytes) return free_pages(array, bytes);
    std::allocator<value>().deallocate(array, count);
  }

  // resize() leaves new elements of a plain type uninitialised: every large
  // array is written before it is read, and a pass that only writes zeros
  // over fresh pages would cost as much as the work done in them.
  template <typename element>
  void construct(element* at) noexcept(std::is_nothrow_default_constructible_v<element>) {
    ::new (static_cast<void*>(at)) element;
  }
  template <typename element, typename... arguments>
  void construct(element* at, arguments&&... values) {
    ::new (static_cast<void*>(at)) element(std::forward<arguments>(values)...);
  }

  template <typename other>
  bool operator==(const large_allocator<other>&) const {
    return true;
  }
};

}  // namespace natjoin
