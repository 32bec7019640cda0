// The per-thread block pool: every block handed out is the caller's alone for its whole size,
// whatever sizes and threads it passed through before.
#include "base/pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace nubo {
namespace {

struct block {
  std::uint8_t* p;
  std::size_t size;
  std::uint8_t mark;
};

block take(std::size_t size, std::uint8_t mark) {
  auto* p = static_cast<std::uint8_t*>(util::PoolAllocate(size));
  std::memset(p, mark, size);
  return {p, size, mark};
}

// True when no other block wrote into `b` since it was marked.
bool intact(const block& b) {
  for (std::size_t i = 0; i < b.size; ++i) {
    if (b.p[i] != b.mark) return false;
  }
  return true;
}

TEST(Pool, BlocksOfEverySizeAreDistinctAcrossReuseAndThreads) {
  // Sizes at and around each class's edges, past the pooled range, and one byte.
  const std::vector<std::size_t> sizes = {1,   63,  64,  65,  127, 128, 200, 255, 256, 257,
                                          383, 448, 511, 512, 513, 700, 4096};
  std::vector<block> live;
  std::uint8_t mark = 1;
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t s : sizes) live.push_back(take(s, mark++));
    // Give back every other block, so the next round reuses them among live ones.
    std::vector<block> kept;
    for (std::size_t i = 0; i < live.size(); ++i) {
      ASSERT_TRUE(intact(live[i])) << "size " << live[i].size << " round " << round;
      if (i % 2 == 0) {
        util::PoolDeallocate(live[i].p, live[i].size);
      } else {
        kept.push_back(live[i]);
      }
    }
    live = std::move(kept);
  }
  // Blocks made here, freed on another thread (joining that thread's lists), and the other
  // thread's own blocks freed here.
  std::vector<block> theirs;
  std::thread([&] {
    for (const block& b : live) util::PoolDeallocate(b.p, b.size);
    for (const std::size_t s : sizes) theirs.push_back(take(s, 0xee));
  }).join();
  live.clear();
  for (const std::size_t s : sizes) live.push_back(take(s, mark++));
  for (const block& b : theirs) {
    EXPECT_TRUE(intact(b)) << "size " << b.size;
    util::PoolDeallocate(b.p, b.size);
  }
  for (const block& b : live) {
    EXPECT_TRUE(intact(b)) << "size " << b.size;
    util::PoolDeallocate(b.p, b.size);
  }
}

}  // namespace
}  // namespace nubo
