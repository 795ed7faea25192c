/*
 * Replaces the global allocation operators with malloc-based ones that first call note(), which
 * counts the request unless an installed predicate says no. The array forms forward to the
 * single-object forms, so one request is counted once.
 */
#include "platform/heap_allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced new/delete pairs are malloc/free underneath, which GCC cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::testing {
namespace {

std::atomic<size_t> counted{0};
std::atomic<bool (*)()> filter{nullptr};

}  // namespace

// The predicate runs inside operator new, so it must not allocate with new itself: that would
// re-enter note() without end.
void note() {
  bool (*predicate)() = filter.load(std::memory_order_relaxed);
  if (!predicate || predicate()) counted.fetch_add(1, std::memory_order_relaxed);
}

size_t heapAllocations() { return counted.load(); }
void countAllocationsOnlyWhen(bool (*predicate)()) { filter.store(predicate); }

}  // namespace vornek::testing

void* operator new(size_t size) {
  vornek::testing::note();
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, std::align_val_t align) {
  vornek::testing::note();
  size_t a = static_cast<size_t>(align);
  // Rounds the size up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become
  // 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
