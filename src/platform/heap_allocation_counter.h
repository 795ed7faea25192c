#pragma once

#include <cstddef>

// For tests that prove a code path never allocates. Linking heap_allocation_counter.cc into a
// test binary replaces the global allocation functions of that binary (and only that one) with
// versions that count.
namespace vornek::testing {

// Allocations counted since the program started.
size_t heapAllocations();

// Counts only allocations for which predicate() is true when they happen (for instance "on a
// device thread"); nullptr counts every allocation.
void countAllocationsOnlyWhen(bool (*predicate)());

}  // namespace vornek::testing
