// The lock-free handover between a writer and a real-time reader, under ThreadSanitizer in CI:
// a torn value (half of one publication, half of another) or a value going back in time would
// show here.
#include "platform/triple_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace vornek {
namespace {

// Large enough that a copy is many stores: a reader racing the writer would see a mix.
struct Payload {
  std::array<uint64_t, 64> words{};
  static Payload of(uint64_t n) {
    Payload p;
    p.words.fill(n);
    return p;
  }
};

TEST(TripleBuffer, ReaderSeesTheNewestCompleteValue) {
  TripleBuffer<Payload> buffer(Payload::of(7));
  EXPECT_EQ(buffer.read().words[0], 7u) << "the initial value until something is published";
  buffer.publish(Payload::of(1));
  buffer.publish(Payload::of(2));
  EXPECT_EQ(buffer.read().words[63], 2u) << "older publications are skipped";
  EXPECT_EQ(buffer.read().words[0], 2u) << "and the value stays until the next one";
  buffer.publish(Payload::of(3));
  EXPECT_EQ(buffer.read().words[0], 3u);
}

TEST(TripleBuffer, ConcurrentHandoverIsNeverTornAndNeverGoesBack) {
  TripleBuffer<Payload> buffer(Payload::of(0));
  constexpr uint64_t kLast = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t n = 1; n <= kLast; ++n) buffer.publish(Payload::of(n));
    done = true;
  });
  uint64_t seen = 0, changes = 0;
  bool torn = false, backwards = false;
  for (;;) {
    const bool finished = done.load();
    const Payload& p = buffer.read();
    for (uint64_t w : p.words) torn = torn || w != p.words[0];
    backwards = backwards || p.words[0] < seen;
    if (p.words[0] != seen) ++changes;
    seen = p.words[0];
    if (finished) break;  // read after the last publish: it must be the last value
  }
  writer.join();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(backwards);
  EXPECT_EQ(seen, kLast) << "the last publication reaches the reader";
  EXPECT_GT(changes, 1u);
}

}  // namespace
}  // namespace vornek
