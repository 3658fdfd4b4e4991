// Failure injection for the B-tree's node allocations, which come from the
// aligned nothrow operator new (and nothing else of the system uses it): a test
// sets failNodeAllocationAfter to n, and from the allocation n on (0: the next
// one) every one fails until the test sets it back to -1, the default.
//
// This header replaces the aligned operators new and delete of the program:
// include it in one source file of a test binary only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<int> failNodeAllocationAfter{-1};

void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  int left = failNodeAllocationAfter.load();
  if (left == 0) return nullptr;
  if (left > 0) failNodeAllocationAfter.store(left - 1);
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<std::size_t>(align), size) != 0) return nullptr;
  return p;
}
void* operator new(std::size_t size, std::align_val_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<std::size_t>(align), size) != 0) throw std::bad_alloc();
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
