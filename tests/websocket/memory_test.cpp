// What a peer's announced lengths cost: the message buffer grows with the bytes that arrived,
// never to the length a frame header announces; and what running out of memory does. The
// global operator new of this test binary watches the largest allocation and the bytes held in
// large blocks, and can be made to fail.
#include "rpc/extension/protocol/websocket/conn.hpp"
#include "tests/websocket/conn_fixture.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
// Allocations larger than this fail with std::bad_alloc; 0 = none do.
std::atomic<std::size_t> failAbove{0};
// Bytes in live blocks of at least `LargeBlock` bytes: message buffers, not the small change.
constexpr std::size_t LargeBlock = 128 << 10;
std::atomic<std::size_t> liveLarge{0};

void* allocate(std::size_t n) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  std::size_t limit = failAbove.load(std::memory_order_relaxed);
  if (limit != 0 && n > limit) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (std::size_t size = malloc_usable_size(p); size >= LargeBlock) liveLarge += size;
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  if (std::size_t size = malloc_usable_size(p); size >= LargeBlock) liveLarge -= size;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace nubo::websocket {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class ConnMemory : public ConnFixture {
 protected:
  void TearDown() override {
    failAbove = 0;  // also when a test stopped half-way
    ConnFixture::TearDown();
  }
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
    EXPECT_TRUE(r.err == ErrAbnormalClosure) << r.err.text();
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

TEST_F(ConnMemory, RunningOutOfMemoryClosesWith1011AndFailsEveryRead) {
  // The message buffer may grow to 256 KiB; the message is a little larger, so the growth
  // past it fails and little of the message is left unread in the socket.
  const std::size_t limit = 256 << 10;
  const std::string message(limit + (8 << 10), 'm');
  Bytes fragments;
  for (std::size_t i = 0; i < message.size(); i += 1000) {
    const std::uint8_t b0 = (i == 0 ? 0x02 : 0x00) | (i + 1000 >= message.size() ? 0x80 : 0);
    Bytes f = RawFrame(b0, std::string_view(message).substr(i, 1000));
    fragments.insert(fragments.end(), f.begin(), f.end());
  }
  struct Case {
    const char* name;
    Bytes wire;
  };
  // One frame is read straight into the message buffer; small fragments are copied into it.
  const Case cases[] = {{"one frame", Frame(2, message)}, {"fragments", fragments}};
  for (const auto& c : cases) {
    Reconnect();
    const std::size_t before = liveLarge.load();
    failAbove = limit;
    auto reading = StartRead(8192);
    client_->Send(c.wire);
    ReadOut r = Await(std::move(reading));
    failAbove = 0;
    EXPECT_TRUE(r.err == ErrOutOfMemory) << c.name << ": " << r.err.text();
    EXPECT_EQ(r.err.text(), "websocket: out of memory");
    EXPECT_TRUE(Read().err == ErrOutOfMemory) << c.name;
    auto close = client_->ReadFrame();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->b0, 0x88);
    EXPECT_EQ(close->payload, ClosePayload(1011, "internal server error")) << c.name;
    EXPECT_EQ(liveLarge.load(), before) << c.name << ": the partial message is freed";
  }
}

// A peer that stops reading: what the socket does not take waits in the connection's backlog,
// which never holds more than the frame being written; when the peer goes away the write
// fails half-way, every later write fails the same way, and the backlog is freed.
TEST_F(ConnMemory, APeerThatStopsReadingHoldsOneFrameUntilItGoesAway) {
  const std::size_t before = liveLarge.load();
  const std::size_t frame = 4 << 20;
  std::size_t heldWhileBlocked = 0;
  auto writer = [&](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
    // One write after another, as the send loop does, until one fails.
    const std::string payload(frame, 'w');
    for (int i = 0; i < 64; ++i) {
      auto [n, err] = co_await c->Write(
          std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      if (err) co_return err;
    }
    co_return Error::New("every write went through");
  };
  auto writing = Start(writer(conn_));
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout) << "the socket took it all";
  heldWhileBlocked = liveLarge.load() - before;
  // The caller's payload and at most one copy of the frame's unwritten rest.
  EXPECT_LE(heldWhileBlocked, 2 * frame + (1 << 20));

  client_.reset();  // the peer goes away with unread bytes: the kernel resets the connection
  const Error err = Await(std::move(writing));
  EXPECT_TRUE(err);
  EXPECT_FALSE(err == ErrConnClosed) << "the peer's reset, not a local close";
  EXPECT_TRUE(err.errorCode()) << "the socket's error keeps its code";
  EXPECT_EQ(err.text(), err.errorCode().message());
  EXPECT_TRUE(Write("after").second == err) << "later writes fail with the same error";
  EXPECT_EQ(liveLarge.load(), before) << "the backlog is freed";
}

}  // namespace
}  // namespace nubo::websocket
