// What a peer's announced lengths cost: the message buffer grows with the bytes that arrived,
// never to the length a frame header announces. The largest single allocation is watched by
// replacing the global operator new in this test binary.
#include "rpc/extension/protocol/websocket/conn.hpp"
#include "tests/websocket/conn_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace nubo::websocket {
namespace {

using namespace testing;

class ConnMemory : public ConnFixture {
 protected:
  // Announces a 60 MiB message, sends `sent` bytes of it and ends the stream; returns the
  // largest allocation made meanwhile.
  std::size_t LargestAllocationFor(std::size_t sent) {
    const std::uint64_t announced = 60ull << 20;
    Bytes header = Header64(0x82, announced);
    std::string part(sent, 'p');
    largest = 0;
    watching = true;
    auto reading = StartRead(8192);
    client_->Send(header);
    client_->Send(part);  // unmasked bytes are fine: the payload is not looked at
    client_->ShutdownWrite();
    ReadOut r = Await(std::move(reading));
    watching = false;
    EXPECT_TRUE(r.err == ErrUnexpectedEOF) << r.err.text();
    return largest.load();
  }
};

TEST_F(ConnMemory, AnnouncedLengthIsNotAllocated) {
  EXPECT_LT(LargestAllocationFor(10000), 1u << 20);
}

TEST_F(ConnMemory, BufferGrowsWithWhatArrived) {
  std::size_t sent = 10 << 20;
  std::size_t seen = LargestAllocationFor(sent);
  EXPECT_GE(seen, sent);
  EXPECT_LE(seen, 2 * sent);
}

}  // namespace
}  // namespace nubo::websocket
