#include "core/block_cache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace velmor {
namespace {

struct Held {
  unsigned char* bytes;
  std::size_t size;
  unsigned char fill;
};

void check(const Held& h) {
  for (std::size_t i = 0; i < h.size; ++i) ASSERT_EQ(h.bytes[i], h.fill) << "byte " << i << " of " << h.size;
}

// Blocks of sizes on both sides of every class boundary, and above the
// largest class, are written whole while others of every size come and go:
// a block handed out from a class too small for its request, or returned to
// the wrong class and handed out again, overlaps a live block and shows as
// a changed byte (or, in sanitizer builds, as an overflow).
TEST(SizedBlocks, EveryBlockKeepsItsBytesWhileOthersComeAndGo) {
  std::vector<std::size_t> sizes;
  for (std::size_t c = 64; c <= 2 * SizedBlocks::kMaxCachedBytes; c *= 2) {
    for (std::size_t s : {c - 1, c, c + 1}) sizes.push_back(s);
  }
  sizes.push_back(1);
  sizes.push_back(8);
  std::mt19937 rng(11);
  std::vector<Held> live;
  unsigned char next_fill = 1;
  for (int step = 0; step < 20000; ++step) {
    if (!live.empty() && rng() % 2 == 0) {
      const std::size_t at = rng() % live.size();
      check(live[at]);
      SizedBlocks::deallocate(live[at].bytes, live[at].size);
      live[at] = live.back();
      live.pop_back();
      continue;
    }
    const std::size_t size = sizes[rng() % sizes.size()];
    Held h{static_cast<unsigned char*>(SizedBlocks::allocate(size)), size, next_fill++};
    if (next_fill == 0) next_fill = 1;
    std::memset(h.bytes, h.fill, size);
    live.push_back(h);
  }
  for (const Held& h : live) {
    check(h);
    SizedBlocks::deallocate(h.bytes, h.size);
  }
}

// A block may be freed on another thread than the one that took it (query
// results are dropped where they are read): it joins that thread's cache,
// which hands it out again or gives it back to the allocator when the
// thread ends.
TEST(SizedBlocks, BlocksFreedOnAnotherThreadAreReused) {
  std::vector<void*> blocks;
  for (int i = 0; i < 1000; ++i) blocks.push_back(SizedBlocks::allocate(100));
  std::thread([&] {
    for (void* b : blocks) SizedBlocks::deallocate(b, 100);
    // Taken again on this thread, from its cache, whole.
    std::vector<void*> again;
    for (int i = 0; i < 1000; ++i) {
      again.push_back(SizedBlocks::allocate(128));
      std::memset(again.back(), 0x5a, 128);
    }
    for (void* b : again) SizedBlocks::deallocate(b, 128);
  }).join();
}

}  // namespace
}  // namespace velmor
