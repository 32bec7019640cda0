/*
 * Drives a websocket connection over a socket and checks both ends: what its caller gets back and
 * which frames its peer receives. In most tests client_ sends frames built by hand, the test waits
 * on futures for the reads and writes of conn_, and client_ then reads what conn_ put on the wire.
 * Protocol errors, closes and half-written frames end a connection for good, so tests that go
 * through several such cases reconnect between them. The last tests hand over a read loop, or park
 * one while it is idle and count its runs through a record shared under a lock.
 */
#include "rpc/extension/protocol/websocket/conn.hpp"
#include "tests/websocket/conn_fixture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nubo::websocket {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The text repeats every 23 bytes, so Pattern(25, 'a') runs from a to w and ends in a, b. As 23
// divides neither 8192 nor 1000, a piece of that size that is lost, doubled or swapped changes the
// text, which a run of one letter would hide.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Whatever executor the socket comes with, the connection knows when it runs on its own and
// when it does not: the fast paths that skip a hop to the executor rely on it.
TEST(ConnExecutor, OnExecutorOnlyInsideItsOwnWork) {
  asio::io_context ioc;
  asio::thread_pool pool(1);
  struct Case {
    const char* name;
    std::function<asio::ip::tcp::socket()> socket;
    bool serialLoops;
  };
  const Case cases[] = {
      {"a socket on the loop, strand made", [&] { return asio::ip::tcp::socket(ioc); }, false},
      {"a socket on the loop, kept with serial loops", [&] { return asio::ip::tcp::socket(ioc); },
       true},
      {"a socket on a strand on the loop",
       [&] { return asio::ip::tcp::socket(asio::make_strand(ioc)); }, false},
      {"a socket on a strand over another executor",
       [&] {
         return asio::ip::tcp::socket(
             asio::make_strand(asio::any_io_executor(pool.get_executor())));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.socket();
    // Opening gives the socket a descriptor without connecting it; the test needs no peer, as only
    // the executor matters here.
    s.open(asio::ip::tcp::v4());
    ConnLimits limits;
    limits.serialLoops = c.serialLoops;
    auto conn = std::make_shared<Conn>(std::move(s), limits);
    // The test's own thread is never inside the connection's executor, whichever socket was passed
    // in.
    EXPECT_FALSE(conn->OnExecutor());
    auto inside = asio::co_spawn(
        conn->Executor(), [conn]() -> asio::awaitable<bool> { co_return conn->OnExecutor(); },
        asio::use_future);
    conn->Close();
    // Work spawned on the loop stays queued until this thread runs it. In the last case the pool's
    // thread runs the coroutine instead, and the loop may have nothing to do.
    std::thread runner([&] {
      // Once run() has returned for lack of work the context counts as stopped, and without
      // restart() the run() of the next case would return at once and leave its coroutine queued.
      ioc.restart();
      ioc.run();
    });
    const bool on = Await(std::move(inside));
    runner.join();
    EXPECT_TRUE(on);
  }
}

using ConnRead = ConnFixture;

TEST_F(ConnRead, LargeMessageInBufferSizedPiecesThenTheNextMessage) {
  std::string big = Pattern(20000, 'a');
  client_->Send(Concat({Frame(2, big), Frame(2, "next")}));
  ReadOut r1 = Read(8192), r2 = Read(8192), r3 = Read(8192);
  EXPECT_EQ(r1.data.size(), 8192u);
  EXPECT_EQ(r2.data.size(), 8192u);
  // 20000 - 2 * 8192 = 3616. The third read has room for 4576 more bytes but stops at the end of
  // the message rather than add "next".
  EXPECT_EQ(r3.data.size(), 3616u);
  EXPECT_EQ(r1.data + r2.data + r3.data, big);
  ReadOut r4 = Read(8192);
  EXPECT_FALSE(r4.err);
  EXPECT_EQ(r4.data, "next");
}

TEST_F(ConnRead, NeverJoinsTwoMessagesAndKeepsBoundariesOfSmallOnes) {
  // Many small messages arrive in one segment; each Read returns one of them.
  client_->Send(Concat({Frame(2, "abc"), Frame(1, "text"), Frame(2, ""), Frame(2, "def")}));
  EXPECT_EQ(Read().data, "abc");
  EXPECT_EQ(Read().data, "text");
  ReadOut empty = Read();
  // An empty message is a read of 0 bytes without an error, so 0 bytes alone must not be taken for
  // the end of the stream.
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.data, "");
  // A buffer smaller than the message splits it: "de" now, and the "f" left over comes from the
  // next read before any new message.
  EXPECT_EQ(Read(2).data, "de");
  EXPECT_EQ(Read(2).data, "f");
}

TEST_F(ConnRead, FragmentsAreJoinedAndControlFramesBetweenThemAnswered) {
  // RawFrame takes the whole first byte: 0x01 opens a text message without the final bit, 0x00
  // continues it, and 0x80 is the final bit on a continuation. Control frames may stand between
  // fragments and must not end up in the joined text.
  client_->Send(Concat({RawFrame(0x01, "Hel"), Frame(9, "are you there"), RawFrame(0x00, "lo, "),
                        Frame(10, "unsolicited pong"), RawFrame(0x80, "world")}));
  ReadOut r = Read();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data, "Hello, world");
  auto pong = client_->ReadFrame();
  ASSERT_TRUE(pong);
  // 0x8a is the final bit 0x80 plus opcode 10, a pong; it carries the payload of the ping.
  EXPECT_EQ(pong->b0, 0x8a);
  EXPECT_FALSE(pong->masked);
  EXPECT_EQ(pong->payload, "are you there");
}

TEST_F(ConnRead, MessagesSplitAcrossManySegments) {
  std::string big = Pattern(300000, 'k');
  Bytes wire = Concat({RawFrame(0x02, big.substr(0, 100000)), RawFrame(0x80, big.substr(100000)),
                       Frame(2, "tail")});
  auto reading = [](std::shared_ptr<Conn> c) -> asio::awaitable<std::string> {
    std::string got;
    std::vector<std::uint8_t> buf(8192);
    // 300000 bytes of the first message plus the 4 of "tail". An error leaves the loop early, and
    // the comparison then fails on the shorter text.
    while (got.size() < 300004) {
      auto [n, err] = co_await c->Read(buf);
      if (err) break;
      got.append(buf.begin(), buf.begin() + static_cast<long>(n));
    }
    co_return got;
  };
  auto f = Start(reading(conn_));
  // The pieces of 1000 bytes ignore frame borders. The first frame is 14 header bytes and 100000
  // of payload, so it ends 14 bytes into the 101st piece and the next header starts inside that
  // same piece.
  for (std::size_t i = 0; i < wire.size(); i += 1000) {
    client_->Send(Bytes(wire.begin() + static_cast<long>(i),
                        wire.begin() + static_cast<long>(std::min(wire.size(), i + 1000))));
  }
  EXPECT_EQ(Await(std::move(f)), big + "tail");
}

TEST_F(ConnRead, PingGetsPongWithTheSamePayload) {
  client_->Send(Concat({Frame(9, "ping payload"), Frame(2, "data")}));
  // The ping lies ahead of the data on the wire, so the read that returns "data" has passed over
  // the ping without reporting it.
  EXPECT_EQ(Read().data, "data");
  auto pong = client_->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8a);
  EXPECT_EQ(pong->payload, "ping payload");
}

TEST_F(ConnRead, CloseIsEchoedAndReadsFailWithTheCloseError) {
  client_->Send(Frame(8, ClosePayload(1000, "bye")));
  ReadOut r = Read();
  EXPECT_EQ(r.err.text(), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(r.err.code(), 1000);
  // The code is a close code, not a system error with the same number.
  EXPECT_STREQ(r.err.errorCode().category().name(), "websocket close");
  // The message of the code names only the close code; the peer's reason, "bye", appears in text()
  // alone.
  EXPECT_EQ(r.err.errorCode().message(), "websocket: close 1000 (normal)");
  auto echo = client_->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->b0, 0x88);
  EXPECT_EQ(echo->payload, ClosePayload(1000));  // the code, no reason
  // Sticky: the same error again, without waiting.
  EXPECT_TRUE(Read().err == r.err);
  // The echo above counts as the close frame of this side, after which no data frame may follow,
  // so the write is refused with 0 bytes.
  IoResult w = Write("late");
  EXPECT_EQ(w.first, 0u);
  EXPECT_TRUE(w.second == ErrCloseSent);
  EXPECT_EQ(w.second.text(), "websocket: close sent");
}

TEST_F(ConnRead, ThePeersCloseReasonIsEscapedInTheReadError) {
  // The newline and the escape byte come out as the visible texts \x0a and \x1b. Left raw, the
  // newline would start a line of its own wherever the error is printed.
  client_->Send(Frame(8, ClosePayload(1000, "bye\n2026/12/16 00:00:00.000 [INF] \x1b[31mforged")));
  ReadOut r = Read();
  EXPECT_EQ(r.err.text(),
            "websocket: close 1000 (normal): bye\\x0a2026/12/16 00:00:00.000 [INF] "
            "\\x1b[31mforged");
  EXPECT_EQ(r.err.code(), 1000);
}

TEST_F(ConnRead, CloseWithoutCodeIsAnsweredWithAnEmptyClose) {
  client_->Send(Frame(8, ""));
  // 1005 only stands for a missing code on this side. It must not travel in a close frame, which
  // is why the answer has an empty payload instead of 1005.
  EXPECT_EQ(Read().err.text(), "websocket: close 1005 (no status)");
  auto echo = client_->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->b0, 0x88);
  EXPECT_EQ(echo->payload, "");
}

TEST_F(ConnRead, ProtocolErrorsCloseWith1002AndTheirText) {
  struct Case {
    Bytes input;
    std::string text;
  };
  // Each input breaks one rule. 0xc2 is the final bit, the reserved bit 0x40 and opcode 2;
  // "\xc0\xaf" is an overlong form that UTF-8 forbids; 1006 is a code that may not be sent; and a
  // close payload of one byte is too short for the two-byte code.
  const Case cases[] = {
      {Frame(2, "unmasked", false), "incorrect mask flag"},
      {Frame(8, ClosePayload(1006)), "invalid close code"},
      {Frame(8, ClosePayload(1000, "\xc0\xaf")), "invalid utf8 payload in close frame"},
      {RawFrame(0xc2, "x"), "unexpected reserved bits 0x40"},
      {Frame(5, ""), "unknown opcode 5"},
      {Frame(8, "\x03"), "invalid close frame payload length"},
  };
  for (const auto& c : cases) {
    // The error of the previous case stays with its connection, so each case needs a new one.
    Reconnect();
    // A good message goes ahead of the broken frame in the same send: it must still be delivered,
    // and the error must wait for the read after it.
    client_->Send(Concat({Frame(2, "first"), c.input}));
    EXPECT_EQ(Read().data, "first");
    ReadOut r = Read();
    EXPECT_EQ(r.err.text(), "websocket: " + c.text);
    auto close = client_->ReadFrame();
    ASSERT_TRUE(close) << c.text;
    EXPECT_EQ(close->b0, 0x88);
    // The peer gets the same text as the caller, without the "websocket: " in front.
    EXPECT_EQ(close->payload, ClosePayload(1002, c.text));
    EXPECT_TRUE(Write("x").second == ErrCloseSent);
  }
}

TEST_F(ConnRead, LengthsPastTheLimitAreRefusedOnTheHeaderWithTheReadLimitError) {
  // Only the header is sent: the read fails before any payload arrives.
  struct Case {
    std::uint64_t length;
    std::string close;
  };
  // The first length is only too large and gets 1009. The other two have the top bit set, which
  // the protocol forbids in a 64-bit length, so they get 1002; the caller sees the same read limit
  // error for all three.
  const Case cases[] = {
      {MaxMessageSize + 1, ClosePayload(1009)},
      {0x8000000000000001ull, ClosePayload(1002, "invalid payload length")},
      {~0ull, ClosePayload(1002, "invalid payload length")},
  };
  for (const auto& c : cases) {
    Reconnect();
    client_->Send(Header64(0x82, c.length));
    ReadOut r = Read();
    EXPECT_TRUE(r.err == ErrReadLimit) << c.length;
    EXPECT_EQ(r.err.text(), "websocket: read limit exceeded");
    auto close = client_->ReadFrame();
    ASSERT_TRUE(close) << c.length;
    EXPECT_EQ(close->b0, 0x88);
    EXPECT_EQ(close->payload, c.close) << c.length;
    EXPECT_TRUE(Read().err == ErrReadLimit);
    EXPECT_TRUE(Write("x").second == ErrCloseSent);
  }
}

TEST_F(ConnRead, FragmentsBeyondTheBoundAreRefused) {
  // 64 fragments of 1 MiB fill the bound exactly; one more byte is too much.
  auto f = StartRead(8192);
  std::string mib(1 << 20, 'm');
  client_->Send(RawFrame(0x02, mib));
  // The count starts at 1 because the opening 0x02 fragment is the first of the 64.
  for (int i = 1; i < 64; ++i) client_->Send(RawFrame(0x00, mib));
  client_->Send(RawFrame(0x80, "!"));
  ReadOut r = Await(std::move(f));
  EXPECT_TRUE(r.err == ErrReadLimit);
  auto close = client_->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1009));
}

TEST_F(ConnRead, EndOfStreamWithoutCloseIsAnAbnormalClosure) {
  client_->Send(Frame(2, "whole"));
  Bytes partial = Frame(2, "cut short");
  // The header still promises 9 payload bytes but only 6 follow, so the stream ends inside a
  // frame.
  partial.resize(partial.size() - 3);
  client_->Send(partial);
  client_->ShutdownWrite();
  EXPECT_EQ(Read().data, "whole");
  ReadOut r = Read();
  EXPECT_TRUE(r.err == ErrAbnormalClosure);
  EXPECT_EQ(r.err.text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(r.err.code(), 1006);
  EXPECT_TRUE(Read().err == ErrAbnormalClosure);
}

TEST_F(ConnRead, EndOfStreamBetweenFrames) {
  client_->ShutdownWrite();
  // Ending exactly between two frames makes no difference: without a close frame the end of the
  // stream is abnormal.
  EXPECT_TRUE(Read().err == ErrAbnormalClosure);
}

using ConnWrite = ConnFixture;

TEST_F(ConnWrite, EachWriteIsOneFinalUnmaskedBinaryFrame) {
  // The sizes sit on the edges of the length forms: up to 125 fits in the second byte, 126 to
  // 65535 takes two more bytes, and 65536 and up takes eight.
  for (std::size_t n : {0, 5, 125, 126, 65535, 65536, 200000}) {
    std::string payload = Pattern(n, 'w');
    IoResult w = Write(payload);
    EXPECT_FALSE(w.second);
    EXPECT_EQ(w.first, n);
    auto f = client_->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x82) << n;
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->payload, payload) << n;
  }
  // The length field uses the shortest form.
  Write(std::string(126, 'x'));
  auto head = client_->ReadExactly(4);
  ASSERT_TRUE(head);
  // 0x7e is 126, which announces a two-byte length, and 00 7e is that length, again 126. The
  // explicit size 4 is needed because the text contains a zero byte, where a plain literal would
  // end.
  EXPECT_EQ(*head, std::string("\x82\x7e\x00\x7e", 4));
}

TEST_F(ConnWrite, WriteVSendsTheSameBytesAsOneWritePerBuffer) {
  auto writeV = [](std::shared_ptr<Conn> c) -> asio::awaitable<IoResult> {
    // The spans only point at these strings, so they live in the coroutine's frame until WriteV
    // has finished.
    std::string a = "first", b, big(70000, 'z');
    std::span<const std::uint8_t> bufs[] = {
        std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())};
    co_return co_await c->WriteV(bufs);
  };
  IoResult r = Await(Start(writeV(conn_)));
  EXPECT_FALSE(r.second);
  // 5 + 0 + 70000: the count covers payload bytes, not headers. The empty buffer adds nothing here
  // but still gets a frame of its own.
  EXPECT_EQ(r.first, 70005u);
  // The frames in wire order: length 5 in the second byte, length 0, then 0x7f for an eight-byte
  // length, where 0x11170 is 70000.
  std::string want = std::string("\x82\x05") + "first" + std::string("\x82\x00", 2) +
                     std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10) +
                     std::string(70000, 'z');
  EXPECT_EQ(client_->ReadExactly(want.size()), want);
}

TEST_F(ConnWrite, PongsAndDataFramesNeverInterleave) {
  // A large write fills the socket while the client does not read; a ping read meanwhile must
  // wait for it and go out as a frame of its own.
  std::string big = Pattern(8 << 20, 'b');
  auto writing = StartWrite(big);
  client_->Send(Concat({Frame(9, "p1"), Frame(2, "after ping")}));
  auto reading = StartRead(64);
  std::vector<ServerFrame> frames;
  while (frames.size() < 2) {
    auto f = client_->ReadFrame();
    ASSERT_TRUE(f);
    frames.push_back(*f);
  }
  EXPECT_FALSE(Await(std::move(writing)).second);
  EXPECT_EQ(Await(std::move(reading)).data, "after ping");
  // The pong may leave before or after the large frame, so the test finds out which of the two
  // holds the data; only whole frames matter.
  int data = frames[0].opcode() == 2 ? 0 : 1;
  EXPECT_EQ(frames[data].payload, big);
  EXPECT_EQ(frames[1 - data].b0, 0x8a);
  EXPECT_EQ(frames[1 - data].payload, "p1");
}

TEST_F(ConnWrite, CallsFromAnotherExecutorHopOntoTheStrand) {
  auto echo = [](std::shared_ptr<Conn> c) -> asio::awaitable<std::string> {
    std::vector<std::uint8_t> buf(100);
    auto [n, err] = co_await c->Read(buf);
    if (err) co_return err.text();
    auto [m, werr] = co_await c->Write(std::span(buf.data(), n));
    // The text is cut to the count that Write returned, so a short write would show up in the
    // comparison.
    co_return werr ? werr.text() : std::string(buf.begin(), buf.begin() + static_cast<long>(m));
  };
  // The coroutine runs on the loop's executor and not on that of the connection, so both Read and
  // Write have to move over by themselves.
  auto f = asio::co_spawn(ioc_.get_executor(), echo(conn_), asio::use_future);
  client_->Send(Frame(2, "round trip"));
  EXPECT_EQ(Await(std::move(f)), "round trip");
  auto frame = client_->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "round trip");
}

TEST_F(ConnWrite, DirectWritesOnlyOnTheStrandAndInOrderPastAFullSocket) {
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string small = "off the strand", big = Pattern(8 << 20, 'd');
  Error err;
  EXPECT_FALSE(conn_->TryWriteNow(bytes(small), err));
  // The client does not read yet: the socket takes part of the frame, the rest waits in the
  // backlog, and nothing more is written directly until it is out.
  auto direct = [&](std::shared_ptr<Conn> c) -> asio::awaitable<std::pair<bool, bool>> {
    Error e;
    const bool first = c->TryWriteNow(bytes(big), e) && !e;
    // A refused call must leave nothing behind. The small text never reaches the client: the frame
    // after the large one is "after".
    const bool second = c->TryWriteNow(bytes(small), e);
    co_return std::pair{first, second};
  };
  const auto [first, second] =
      Await(asio::co_spawn(conn_->Executor(), direct(conn_), asio::use_future));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  // This ordinary write starts while the client has read nothing yet, so it has to queue behind
  // the rest of the large frame.
  auto after = StartWrite("after");
  auto f1 = client_->ReadFrame();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->payload, big);
  auto f2 = client_->ReadFrame();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->payload, "after");
  EXPECT_FALSE(Await(std::move(after)).second);
}

TEST_F(ConnWrite, HeldWritesLeaveAheadOfTheNextWriteThatIsNotHeld) {
  // Each step runs on the strand as one piece, as the send loop's writes do.
  auto step = [this](std::function<asio::awaitable<void>(Conn&)> body) {
    Await(Start([](std::shared_ptr<Conn> c, auto body) -> asio::awaitable<void> {
      co_await body(*c);
    }(conn_, std::move(body))));
  };
  // A held frame is reported as written in full, so a good result here does not mean that the
  // frame has left.
  auto write = [](Conn& c, std::string s) -> asio::awaitable<void> {
    auto [n, err] =
        co_await c.Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    EXPECT_FALSE(err);
    EXPECT_EQ(n, s.size());
  };
  auto expectFrames = [this](std::vector<std::pair<int, std::string>> want) {
    for (const auto& [b0, payload] : want) {
      auto f = client_->ReadFrame();
      // ASSERT only returns from this lambda, so after a missing frame the test itself goes on.
      ASSERT_TRUE(f);
      EXPECT_EQ(f->b0, b0);
      // The payload of a close frame (0x88) starts with the two-byte code, so the reason begins at
      // offset 2.
      EXPECT_EQ(f->payload.substr(f->b0 == 0x88 ? 2 : 0), payload);
    }
  };
  const std::string big = Pattern(5000, 'h');

  step([&](Conn& c) -> asio::awaitable<void> {
    c.HoldWrites(true);
    co_await write(c, "a");
    co_await write(c, "b");
  });
  EXPECT_FALSE(client_->Readable(100ms)) << "held frames were sent";
  step([&](Conn& c) -> asio::awaitable<void> {
    c.HoldWrites(false);
    co_await write(c, "c");
  });
  expectFrames({{0x82, "a"}, {0x82, "b"}, {0x82, "c"}});

  // More than a few KiB is not kept: it goes at once, behind what was held.
  step([&](Conn& c) -> asio::awaitable<void> {
    c.HoldWrites(true);
    co_await write(c, "d");
    co_await write(c, big);
  });
  expectFrames({{0x82, "d"}, {0x82, big}});
  step([&](Conn& c) -> asio::awaitable<void> {
    co_await write(c, "e");
    c.FlushHeld();
    co_await write(c, "f");  // holding is off after the flush
  });
  expectFrames({{0x82, "e"}, {0x82, "f"}});

  // Off the strand holding stays off.
  conn_->HoldWrites(true);
  Write("g");
  expectFrames({{0x82, "g"}});

  // A close frame is never held and carries the held frames ahead of it.
  step([&](Conn& c) -> asio::awaitable<void> {
    c.HoldWrites(true);
    co_await write(c, "h");
    co_await c.CloseWith(1000, "bye");
  });
  expectFrames({{0x82, "h"}, {0x88, "bye"}});
}

using ConnClose = ConnFixture;

TEST_F(ConnClose, CloseWakesAWaitingReadAndLaterCallsFailAtOnce) {
  auto reading = StartRead(100);
  // The timeout shows that the read is really waiting, so that Close has something to wake.
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  std::thread([c = conn_] { EXPECT_FALSE(c->Close()); }).join();
  ReadOut r = Await(std::move(reading));
  EXPECT_TRUE(r.err == ErrConnClosed);
  EXPECT_TRUE(Write("x").second == ErrConnClosed);
  EXPECT_TRUE(conn_->Close() == ErrConnClosed);
  EXPECT_TRUE(client_->AtEnd());  // closed without a close frame
}

TEST_F(ConnClose, CloseWakesABlockedWrite) {
  // The client never reads, so a large write blocks once the socket buffers are full.
  auto writing = StartWrite(std::string(64 << 20, 'x'));
  EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout);
  conn_->Close();
  IoResult w = Await(std::move(writing));
  // The count is 0 although the socket has taken part of the frame: a frame that did not go out
  // whole counts for nothing.
  EXPECT_EQ(w.first, 0u);
  EXPECT_TRUE(w.second == ErrConnClosed);
}

TEST_F(ConnClose, CloseWakesTheWriteAndTheOneWaitingBehindIt) {
  // The client never reads: the first write blocks in the backlog, the second waits behind it.
  auto first = StartWrite(std::string(32 << 20, 'x'));
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  auto second = StartWrite("behind");
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  // Close comes from a thread outside the executor and has to end both the write in progress and
  // the one queued behind it.
  std::thread([c = conn_] { c->Close(); }).join();
  EXPECT_TRUE(Await(std::move(first)).second == ErrConnClosed);
  EXPECT_TRUE(Await(std::move(second)).second == ErrConnClosed);
}

TEST_F(ConnClose, ReadDeadlineFailsAWaitingRead) {
  EXPECT_FALSE(conn_->SetReadDeadline(std::chrono::system_clock::now() + 100ms));
  ReadOut r = Read();
  EXPECT_TRUE(r.err == ErrDeadlineExceeded);
  EXPECT_TRUE(r.err.temporary());
}

TEST_F(ConnClose, WriteDeadlineInThePastFailsTheWriteAndZeroRemovesIt) {
  EXPECT_FALSE(conn_->SetWriteDeadline(std::chrono::system_clock::now() - 1s));
  EXPECT_TRUE(Write("late").second == ErrDeadlineExceeded);
  // The default time point means no deadline, and SetDeadline covers writes too. The late write
  // put nothing on the wire, so the connection still works and the next frame the client sees is
  // "on time".
  EXPECT_FALSE(conn_->SetDeadline(TimePoint{}));
  EXPECT_EQ(Write("on time").first, 7u);
  auto f = client_->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "on time");
}

TEST_F(ConnClose, WriteDeadlinePassingHalfWayFailsThisAndEveryLaterWrite) {
  // The client never reads: the frame is cut off when the deadline passes, so nothing can
  // follow it on the wire.
  std::string payload(32 << 20, 'x');
  EXPECT_FALSE(conn_->SetWriteDeadline(std::chrono::system_clock::now() + 200ms));
  IoResult w = Write(std::move(payload));
  EXPECT_EQ(w.first, 0u);
  EXPECT_TRUE(w.second == ErrDeadlineExceeded);
  EXPECT_EQ(conn_->Backlog(), 0u) << "the frame's rest is dropped";
  EXPECT_FALSE(conn_->SetWriteDeadline(TimePoint{}));
  // Removing the deadline does not revive the connection. The client holds only part of a 32 MiB
  // frame and would take whatever came next for the rest of its payload.
  EXPECT_TRUE(Write("after").second == ErrDeadlineExceeded);
}

// A deadline that passes while the frame's unwritten rest is being kept, before its wait for
// the socket begins, cuts the frame off all the same. (When the write starts after the
// deadline, nothing is written and nothing is kept either.)
TEST_F(ConnClose, WriteDeadlinePassingBeforeTheWaitDropsTheFrameRest) {
  // At 128 MiB, keeping the unwritten rest takes long enough that 5 ms can run out during it. If
  // the write starts too late instead, both checks below hold as well.
  std::string payload(128 << 20, 'x');
  EXPECT_FALSE(conn_->SetWriteDeadline(std::chrono::system_clock::now() + 5ms));
  IoResult w = Write(std::move(payload));
  EXPECT_TRUE(w.second == ErrDeadlineExceeded) << w.second.text();
  EXPECT_EQ(conn_->Backlog(), 0u) << "the rest of a failed frame would follow later writes";
}

TEST_F(ConnClose, AddressesAreTheTcpEnds) {
  EXPECT_EQ(conn_->LocalAddr().network, "tcp");
  EXPECT_EQ(conn_->LocalAddr().ip.to_string(), "127.0.0.1");
  EXPECT_NE(conn_->LocalAddr().port, 0);
  EXPECT_EQ(conn_->RemoteAddr().ip.to_string(), "127.0.0.1");
  // Both ends share the loopback address, so the ports are what tells them apart.
  EXPECT_NE(conn_->RemoteAddr().port, conn_->LocalAddr().port);
}

using ConnHandover = ConnFixture;

TEST_F(ConnHandover, HandedOverLoopIsReturnedToTheWaiter) {
  bool ran = false;
  conn_->HandleWebsocket([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  // The first function stays. Had this one replaced it, the waiter would run an empty loop and ran
  // would stay false.
  conn_->HandleWebsocket([]() -> asio::awaitable<void> { co_return; });  // dropped
  auto wait = [](std::shared_ptr<Conn> c) -> asio::awaitable<bool> {
    HandoverFunc fn = co_await c->WaitHandover(10s);
    // An empty function means the time ran out with nothing handed over.
    if (!fn) co_return false;
    co_await fn();
    co_return true;
  };
  EXPECT_TRUE(Await(Start(wait(conn_))));
  EXPECT_TRUE(ran);
}

TEST_F(ConnHandover, HandOverWhileWaitingWakesTheWaiter) {
  auto wait = [](std::shared_ptr<Conn> c) -> asio::awaitable<bool> {
    co_return static_cast<bool>(co_await c->WaitHandover(30s));
  };
  auto f = Start(wait(conn_));
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  conn_->HandleWebsocket([]() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(Await(std::move(f), 10s));  // well before the 30 s limit
}

TEST_F(ConnHandover, LateHandOverRunsOnTheClosedConnectionAndItsReadFails) {
  auto wait = [](std::shared_ptr<Conn> c) -> asio::awaitable<bool> {
    bool got = static_cast<bool>(co_await c->WaitHandover(10ms));
    if (!got) c->Close();
    co_return got;
  };
  EXPECT_FALSE(Await(Start(wait(conn_))));
  std::promise<Error> readErr;
  // The waiter has given up and closed the connection, so no one will pick this function up, yet
  // it still runs. Its owner then learns of the close from the failed read instead of never being
  // called.
  conn_->HandleWebsocket([c = conn_, &readErr]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(10);
    auto [n, err] = co_await c->Read(buf);
    readErr.set_value(err);
  });
  EXPECT_TRUE(Await(readErr.get_future()) == ErrConnClosed);
  EXPECT_TRUE(Write("x").second == ErrConnClosed);
}

// A receive loop as the engine runs it: it parks whenever it would wait with nothing at hand,
// and records what each of its runs reads.
class ConnPark : public ConnFixture {
 protected:
  // Written by the loop and read by the test's thread, so the fields are only touched with m
  // locked. Both sides hold it by shared pointer, which lets a loop keep its own record after
  // seen_ has been replaced.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
    int parks = 0;
    std::vector<std::string> reads;
  };

  // The function is called once per run. When Park returns true it must return, and the connection
  // calls it again once there is something to read; returning without having parked ends the loop.
  void RunLoop() {
    conn_->RunLoop([c = conn_, seen = seen_]() -> asio::awaitable<void> {
      bool resumed = false;
      {
        std::lock_guard lock(seen->m);
        // False on the first run and true on later ones, since the count is compared before it
        // goes up.
        resumed = seen->runs++ > 0;
      }
      for (;;) {
        // A woken run reads before it may park again, so each wake gives at least one entry in
        // reads. Park returns false when there is a reason not to stop, and the loop then reads as
        // usual.
        if (!resumed && c->Park()) {
          {
            std::lock_guard lock(seen->m);
            seen->parks++;
          }
          seen->cv.notify_all();
          co_return;
        }
        resumed = false;
        std::vector<std::uint8_t> buf(64);
        auto [n, err] = co_await c->Read(buf);
        {
          std::lock_guard lock(seen->m);
          seen->reads.push_back(err ? "error: " + err.text()
                                    : std::string(buf.begin(), buf.begin() + static_cast<long>(n)));
        }
        seen->cv.notify_all();
        if (err) co_return;
      }
    });
  }
  // The runs of the loop once it has read `n` times.
  int RunsAfterReads(std::size_t n) {
    std::unique_lock lock(seen_->m);
    if (!seen_->cv.wait_for(lock, 20s, [&] { return seen_->reads.size() >= n; })) {
      throw std::runtime_error("timed out");
    }
    return seen_->runs;
  }
  // Waits until the loop has parked `n` times, so that what comes next wakes a parked loop.
  void WaitParked(int n) {
    std::unique_lock lock(seen_->m);
    if (!seen_->cv.wait_for(lock, 20s, [&] { return seen_->parks >= n; })) {
      throw std::runtime_error("timed out");
    }
  }
  std::string ReadNo(std::size_t i) {
    std::lock_guard lock(seen_->m);
    return seen_->reads.at(i);
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(ConnPark, ParkedLoopRunsAgainForDataNotForKeepAlivesAndEndsWithTheConnection) {
  RunLoop();
  WaitParked(1);
  client_->Send(Frame(2, "one"));
  EXPECT_EQ(RunsAfterReads(1), 2) << "parked at once, run again for the message";
  EXPECT_EQ(ReadNo(0), "one");

  WaitParked(2);
  client_->Send(Frame(9, "ping"));
  auto pong = client_->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8a);
  EXPECT_EQ(pong->payload, "ping");
  // Both messages go in one send, so "three" is already at hand when the loop tries to park after
  // "two". Park refuses and run 3 reads both, which keeps the count at 3.
  client_->Send(Concat({Frame(2, "two"), Frame(2, "three")}));
  EXPECT_EQ(RunsAfterReads(3), 3) << "the ping was answered without a run of the loop";
  EXPECT_EQ(ReadNo(1), "two");
  EXPECT_EQ(ReadNo(2), "three");

  WaitParked(3);
  client_->Send(Frame(8, ClosePayload(1000)));
  EXPECT_EQ(RunsAfterReads(4), 4);
  EXPECT_EQ(ReadNo(3), "error: websocket: close 1000 (normal)");
  auto echo = client_->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->b0, 0x88);
  EXPECT_TRUE(client_->AtEnd()) << "the connection is closed once the loop ended";
}

TEST_F(ConnPark, CloseOrPeerEndWakesTheParkedLoopWhoseReadReportsIt) {
  const struct {
    const char* name;
    bool here;  // closed here, or the peer's stream ended
    std::string read;
  } cases[] = {
      {"closed here", true, "error: use of closed network connection"},
      {"peer's stream ended", false,
       "error: websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts from zero: run 1 parks, run 2 reads "x" and parks, and run 3 reads the
    // error.
    seen_ = std::make_shared<Seen>();
    RunLoop();
    WaitParked(1);
    client_->Send(Frame(2, "x"));
    EXPECT_EQ(RunsAfterReads(1), 2);
    WaitParked(2);
    if (c.here) {
      conn_->Close();
    } else {
      client_->Close();
    }
    EXPECT_EQ(RunsAfterReads(2), 3);
    EXPECT_EQ(ReadNo(1), c.read);
    Reconnect();
  }
}

TEST_F(ConnPark, NotWithBytesBufferedOrAReadDeadlineOrOutsideRunLoop) {
  auto park = [](std::shared_ptr<Conn> c) -> asio::awaitable<bool> { co_return c->Park(); };
  EXPECT_FALSE(Await(Start(park(conn_)))) << "outside a loop that RunLoop runs";

  auto parks = std::make_shared<std::promise<std::vector<bool>>>();
  // The deadline is an hour away and does not pass during the test; that one is set is enough to
  // keep the loop from parking.
  conn_->SetReadDeadline(std::chrono::system_clock::now() + 1h);
  client_->Send(Concat({Frame(2, "a"), Frame(2, "b")}));
  conn_->RunLoop([c = conn_, parks, first = std::make_shared<bool>(true)]() -> asio::awaitable<void> {
    if (!std::exchange(*first, false)) co_return;  // woken by the close at the end
    std::vector<bool> got;
    std::vector<std::uint8_t> buf(64);
    co_await c->Read(buf);  // "a"; "b" stays buffered
    got.push_back(c->Park());
    co_await c->Read(buf);  // "b"; the socket is drained
    // With nothing buffered any more, the deadline is the one reason left to refuse. Once it is
    // removed, the next call agrees.
    got.push_back(c->Park());
    c->SetReadDeadline({});
    got.push_back(c->Park());
    // The last Park returned true, so the coroutine may do no more reads: it hands over the
    // results and returns.
    parks->set_value(got);
  });
  EXPECT_EQ(Await(parks->get_future()), (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace nubo::websocket
