/*
 * Pins down the message format byte by byte, the conversion of values to body bytes, and the
 * reading of messages from a connection. Messages built with newMessage are compared with
 * written-out bytes first, and the same builder then supplies input for many of the receive tests.
 * Those share a fixture that feeds chunks to an in-memory connection and runs the handler's Recv
 * on a client. Feeding must come before receiving, since a test's chunks decide how the reads are
 * cut.
 */
#include "rpc/proto.hpp"
#include "rpc/client.hpp"
#include "rpc/handler.hpp"
#include "rpc/util/value.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/memconn.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace nubo {
namespace {

using testing::B;
using testing::ByteVec;
using testing::LogCapture;
using testing::MemConn;

// Copies the whole buffer, header included, so that one comparison covers every byte of a message.
ByteVec bytesOf(const MessagePtr& m) { return ByteVec(m->Buffer.begin(), m->Buffer.end()); }

ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Message, WorkedExamplesByteForByte) {
  const std::string notifyText(597, 'n');
  auto notify = newMessage(CmdNotify, "/notify", notifyText, false, false, 1, nullptr, nullptr);
  // The length field counts method and body but not the header: 7 + 597 = 604 = 0x025C, stored low
  // byte first. Byte 5 is the command, byte 6 the flags, byte 7 the method length, and bytes 8 to
  // 15 the sequence number. With the 16 header bytes the total is 620.
  EXPECT_EQ(
      bytesOf(notify),
      cat({{0x5C, 0x02, 0, 0, 0, 3, 0, 7, 1, 0, 0, 0, 0, 0, 0, 0}, B("/notify"), B(notifyText)}));
  EXPECT_EQ(notify->Len(), 620u);

  // The integer 0 is sent as the text "0", so the length is 5 + 1 = 6 and the value is not
  // mistaken for an absent one.
  auto auth = newMessage(CmdResponse, "/auth", 0, false, false, 5, nullptr, nullptr);
  EXPECT_EQ(bytesOf(auth),
            cat({{0x06, 0, 0, 0, 0, 2, 0, 5, 5, 0, 0, 0, 0, 0, 0, 0}, B("/auth"), B("0")}));

  auto notFound =
      newMessage(CmdResponse, "/x", ErrMethodNotFound, true, false, 9, nullptr, nullptr);
  // The error's text becomes the body: 2 + 16 = 18 = 0x12. The 1 in byte 6 is the error flag.
  EXPECT_EQ(
      bytesOf(notFound),
      cat({{0x12, 0, 0, 0, 0, 2, 1, 2, 9, 0, 0, 0, 0, 0, 0, 0}, B("/x"), B("method not found")}));
  EXPECT_EQ(notFound->Len(), 34u);
}

TEST(Message, AccessorsAndFlags) {
  auto m =
      newMessage(CmdRequest, "/m", nullptr, true, true, 0x0102030405060708ull, nullptr, nullptr);
  // The error and async flags are separate bits of one byte, so both together give 0x03.
  EXPECT_EQ(m->Buffer[HeaderIndexFlag], 0x03);
  EXPECT_EQ(m->Cmd(), CmdRequest);
  EXPECT_TRUE(m->IsError());
  EXPECT_TRUE(m->IsAsync());
  EXPECT_EQ(m->method(), "/m");
  EXPECT_EQ(m->Seq(), 0x0102030405060708ull);
  // The lowest byte of the sequence number comes first on the wire.
  EXPECT_EQ(m->Buffer[HeaderIndexSeqBegin], 0x08);
  // No value: the body length field is the method length.
  EXPECT_EQ(m->Buffer[0], 2);
  EXPECT_TRUE(m->Data().empty());

  auto plain = newMessage(CmdNotify, "/m", "hi", false, false, 0, nullptr, nullptr);
  EXPECT_EQ(plain->Buffer[HeaderIndexFlag], 0x00);
  EXPECT_EQ(plain->Buffer[HeaderIndexReserved], 0x00);
  EXPECT_EQ(plain->Error().text(), "hi");

  // Setting one flag keeps the other.
  auto edit = std::const_pointer_cast<Message>(plain);
  edit->SetAsync(true);
  edit->SetError(true);
  edit->SetError(false);
  EXPECT_EQ(edit->Buffer[HeaderIndexFlag], HeaderFlagMaskAsync);

  const std::string longMethod(127, 'm');
  auto big = newMessage(CmdRequest, longMethod, nullptr, false, false, 0, nullptr, nullptr);
  EXPECT_EQ(big->Buffer[HeaderIndexMethodLen], 0x7F);
  EXPECT_EQ(big->method(), longMethod);
}

TEST(Message, OwnsCopiesOfMethodAndBody) {
  std::string body = "abc";
  std::string method = "/m";
  auto m = newMessage(CmdRequest, method, body, false, false, 0, nullptr, nullptr);
  // The sources are changed after the message is built; a message that only pointed at them would
  // show the X.
  body[0] = 'X';
  method[1] = 'X';
  EXPECT_EQ(m->method(), "/m");
  EXPECT_EQ(ByteVec(m->Data().begin(), m->Data().end()), B("abc"));
}

struct Point {
  int x;
  int y;
};
// Boost.JSON finds this overload through argument-dependent lookup, so it has to stay in the
// namespace of Point.
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const Point& p) {
  v = {{"x", p.x}, {"y", p.y}};
}

struct Unencodable {};
// Throws on purpose, to reach the path where a value cannot be encoded.
void tag_invoke(boost::json::value_from_tag, boost::json::value&, const Unencodable&) {
  throw std::runtime_error("cannot encode");
}

TEST(ValueToBytes, TypesInOrder) {
  const ByteVec raw{1, 2, 3};
  const std::string text = "hi";
  const Error err = Error::New("method not found");
  const Error* nullErr = nullptr;
  // A null codec is passed in nearly all of these calls, and structured values still come out as
  // JSON. Strings and errors are written as plain text without quotes, and raw bytes are kept as
  // they are.
  EXPECT_EQ(util::ValueToBytes(nullptr, nullptr), ByteVec());
  EXPECT_EQ(util::ValueToBytes(nullptr, raw), raw);
  EXPECT_EQ(util::ValueToBytes(nullptr, std::span<const std::uint8_t>(raw)), raw);
  EXPECT_EQ(util::ValueToBytes(nullptr, &raw), raw);
  EXPECT_EQ(util::ValueToBytes(nullptr, text), B("hi"));
  EXPECT_EQ(util::ValueToBytes(nullptr, "hi"), B("hi"));
  EXPECT_EQ(util::ValueToBytes(nullptr, std::string_view("hi")), B("hi"));
  EXPECT_EQ(util::ValueToBytes(nullptr, &text), B("hi"));
  EXPECT_EQ(util::ValueToBytes(nullptr, err), B("method not found"));
  EXPECT_EQ(util::ValueToBytes(nullptr, &err), B("method not found"));
  // A null Error pointer must give an empty body and must not be dereferenced.
  EXPECT_EQ(util::ValueToBytes(nullptr, nullErr), ByteVec());
  EXPECT_EQ(util::ValueToBytes(nullptr, 1), B("1"));
  EXPECT_EQ(util::ValueToBytes(nullptr, -42), B("-42"));
  EXPECT_EQ(util::ValueToBytes(nullptr, Point{1, 2}), B(R"({"x":1,"y":2})"));
  // A vector of other integers is not a byte buffer: it goes through the codec.
  EXPECT_EQ(util::ValueToBytes(nullptr, std::vector<int>{1, 2}), B("[1,2]"));
  EXPECT_EQ(util::ValueToBytes(DefaultCodec.get(), std::vector<std::string>{"a"}), B(R"(["a"])"));
}

TEST(ValueToBytes, EncodingFailureLogsAndGivesEmptyBody) {
  LogCapture cap;
  auto m = newMessage(CmdResponse, "/m", Unencodable{}, false, false, 3, nullptr, nullptr);
  EXPECT_TRUE(m->Data().empty());
  // The exception does not reach the caller: the message is still built, with only the header and
  // the two bytes of "/m".
  EXPECT_EQ(m->Len(), HeadLen + 2);
  EXPECT_NE(cap.text().find(" [ERR] ValueToBytes: cannot encode\n"), std::string::npos)
      << cap.text();
}

// Receives messages through a client's reader from fed chunks.
class RecvTest : public ::testing::Test {
 protected:
  // The buffer size is set before initReader, which prepares the client's reader. A test that
  // changes receive settings later calls initReader again.
  void SetUp() override {
    conn = std::make_shared<MemConn>(asio::make_strand(ioc));
    handler->SetRecvBufferSize(8192);
    client = std::make_shared<Client>(conn, DefaultCodec, handler, nullptr);
    client->initReader();
  }
  // Awaits n receives one after another on the fixture's io_context and keeps message and error
  // side by side, so a test can check failures as well as successes.
  std::vector<std::pair<MessagePtr, Error>> recvAll(int n) {
    std::vector<std::pair<MessagePtr, Error>> out;
    EXPECT_TRUE(testing::RunTask(ioc, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) out.push_back(co_await handler->Recv(*client));
    }()));
    return out;
  }

  // Declared first so that it is destroyed last: the connection holds a strand of this context.
  asio::io_context ioc;
  std::shared_ptr<MemConn> conn;
  std::shared_ptr<Handler> handler = NewHandler();
  ClientPtr client;
};

TEST_F(RecvTest, TwoMessagesInOneRead) {
  auto a = newMessage(CmdRequest, "/a", "one", false, false, 1, nullptr, nullptr);
  auto b = newMessage(CmdNotify, "/b", "two", false, false, 2, nullptr, nullptr);
  conn->Feed(cat({bytesOf(a), bytesOf(b)}));
  auto got = recvAll(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].second);
  EXPECT_EQ(bytesOf(got[0].first), bytesOf(a));
  EXPECT_EQ(bytesOf(got[1].first), bytesOf(b));
  // Buffered: both came from one read of the connection.
  EXPECT_EQ(conn->ReadCalls(), 1);
}

TEST_F(RecvTest, OneByteAtATime) {
  auto a = newMessage(CmdRequest, "/abc", "payload", false, true, 77, nullptr, nullptr);
  // Each byte is fed as its own chunk, so both the header and the body have to be put together
  // from many reads.
  for (std::uint8_t byte : bytesOf(a)) conn->Feed(ByteVec{byte});
  auto got = recvAll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].second);
  EXPECT_EQ(bytesOf(got[0].first), bytesOf(a));
}

TEST_F(RecvTest, ZeroBodyLengthIsSixteenBytes) {
  // With every length zero, the message is just its header. The message after it shows that
  // reading resumes at byte 16, neither earlier nor later.
  ByteVec empty(16, 0);
  empty[5] = CmdRequest;
  auto next = newMessage(CmdRequest, "/n", "", false, false, 4, nullptr, nullptr);
  conn->Feed(cat({empty, bytesOf(next)}));
  auto got = recvAll(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first->Len(), 16u);
  EXPECT_EQ(bytesOf(got[1].first), bytesOf(next));
}

TEST_F(RecvTest, BodyLengthLimits) {
  // The largest allowed length is accepted: a buffer of the final size waits for its bytes.
  ByteVec head{0xF0, 0xFF, 0xFF, 0x03};  // 67108848
  conn->Feed(head);
  // These are header bytes 4 to 15, so rest[1] is the command at byte 5 and rest[3] the method
  // length at byte 7. The first x of the body serves as the one-byte method.
  ByteVec rest(12, 0);
  rest[1] = CmdNotify;
  rest[3] = 1;
  conn->Feed(rest);
  conn->Feed(ByteVec(MaxBodyLen, 'x'));
  auto got = recvAll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].second);
  EXPECT_EQ(got[0].first->Len(), HeadLen + MaxBodyLen);
}

TEST_F(RecvTest, BodyLengthAboveLimitReadsNothingMore) {
  // The value is 0x03FFFFF1, one above the limit. Only the four length bytes are fed, so the
  // refusal has to come from them alone.
  conn->Feed(ByteVec{0xF1, 0xFF, 0xFF, 0x03});
  // Batch receiving is turned off and the reader prepared again, so that the read count reflects
  // single reads and shows that nothing follows the length.
  handler->SetBatchRecv(false);
  client->initReader();
  auto got = recvAll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, nullptr);
  EXPECT_EQ(got[0].second.text(), "invalid body length: 67108849");
  EXPECT_EQ(conn->ReadCalls(), 1);
}

TEST_F(RecvTest, StreamEndsInsideAMessage) {
  // The stream ends after two of the four length bytes, which must be reported as an unexpected
  // end.
  conn->Feed(ByteVec{0x10, 0x00});
  conn->FeedEOF();
  auto got = recvAll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, nullptr);
  EXPECT_EQ(got[0].second, ErrUnexpectedEOF);
}

TEST_F(RecvTest, BeforeRecvHookErrorReadsNothing) {
  const Error refused = Error::New("refused");
  handler->BeforeRecv([&](StreamConn&) { return refused; });
  conn->Feed(bytesOf(newMessage(CmdRequest, "/a", "", false, false, 1, nullptr, nullptr)));
  auto got = recvAll(1);
  EXPECT_EQ(got[0].second, refused);
  // The message was already waiting, so a count of zero shows that the hook runs before the
  // connection is touched.
  EXPECT_EQ(conn->ReadCalls(), 0);
}

TEST_F(RecvTest, BufferFactorySuppliesBuffers) {
  int calls = 0;
  handler->SetBufferFactory([&](std::size_t size) {
    ++calls;
    return nubo::Bytes{std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size]()), size};
  });
  // Passing the handler makes newMessage take its buffer from the factory; the second call comes
  // from Recv.
  auto a = newMessage(CmdRequest, "/a", "x", false, false, 1, handler.get(), nullptr);
  EXPECT_EQ(calls, 1);
  conn->Feed(bytesOf(a));
  auto got = recvAll(1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(bytesOf(got[0].first), bytesOf(a));
}

}  // namespace
}  // namespace nubo
