// An allocator for the large arrays of a run (the input's bytes, columns of
// offsets, hash tables). Arrays of a megabyte or more get pages of their own,
// which the kernel may back with huge pages: a run touches hundreds of
// megabytes once each, and taking them 2 MiB at a time instead of 4 KiB
// saves most of the page faults. Smaller arrays come from the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace natjoin {

// Pages for `bytes` bytes (zeroed), or std::bad_alloc.
void* allocate_pages(std::size_t bytes);
void free_pages(void* pages, std::size_t bytes);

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
    if (bytes >= large_array_bytes) return static_cast<value*>(allocate_pages(bytes));
    return std::allocator<value>().allocate(count);
  }
  void deallocate(value* array, std::size_t count) {
    const std::size_t bytes = count * sizeof(value);
    if (bytes >= large_array_bytes) return free_pages(array, bytes);
    std::allocator<value>().deallocate(array, count);
  }

  template <typename other>
  bool operator==(const large_allocator<other>&) const {
    return true;
  }
};

}  // namespace natjoin
