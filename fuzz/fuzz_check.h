#pragma once

#include <cstdio>
#include <cstdlib>

// A property the fuzz targets insist on, checked in every build type (assert() is compiled out
// with NDEBUG). A failure aborts, which libFuzzer and the replay test both report as a crash.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
