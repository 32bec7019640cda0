// A connection's limits: the largest message, the input budget that connections share, the
// backlog it reports, and a close that tells the peer why.
#include "rpc/extension/protocol/websocket/conn.hpp"
#include "tests/websocket/conn_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nubo::websocket {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A connection pair whose server end has `limits`.
class LimitedConn : public ConnFixture {
 protected:
  void ConnectWith(const ConnLimits& limits) {
    conn_->Close();
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::address_v4::loopback(), 0});
    client_ = std::make_unique<RawClient>(acceptor.local_endpoint().port());
    asio::ip::tcp::socket s(ioc_);
    acceptor.accept(s);
    conn_ = std::make_shared<Conn>(std::move(s), limits);
  }
  // One more pair beside the fixture's, sharing `limits`.
  struct Pair {
    std::unique_ptr<RawClient> client;
    std::shared_ptr<Conn> conn;
  };
  Pair Another(const ConnLimits& limits) {
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::address_v4::loopback(), 0});
    Pair p{std::make_unique<RawClient>(acceptor.local_endpoint().port()), nullptr};
    asio::ip::tcp::socket s(ioc_);
    acceptor.accept(s);
    p.conn = std::make_shared<Conn>(std::move(s), limits);
    return p;
  }
  std::future<ReadOut> StartReadOn(std::shared_ptr<Conn> c, std::size_t size) {
    auto read = [](std::shared_ptr<Conn> c, std::size_t size) -> asio::awaitable<ReadOut> {
      std::vector<std::uint8_t> buf(size);
      auto [n, err] = co_await c->Read(buf);
      co_return ReadOut{std::string(buf.begin(), buf.begin() + static_cast<long>(n)), err};
    };
    return asio::co_spawn(c->Executor(), read(c, size), asio::use_future);
  }
};

TEST_F(LimitedConn, MessagesUpToTheSetLimitPassAndLargerOnesGet1009) {
  struct Case {
    std::vector<Bytes> frames;
    bool refused;
  };
  const std::string limit(1000, 'a');
  const Case cases[] = {
      {{Frame(2, limit)}, false},
      {{Frame(2, limit + "b")}, true},
      // Fragments count together; a header announcing too much is refused before its bytes.
      {{RawFrame(0x02, limit.substr(0, 600)), RawFrame(0x80, limit.substr(600))}, false},
      {{RawFrame(0x02, limit.substr(0, 600)), RawFrame(0x80, limit.substr(599))}, true},
      {{Header64(0x82, 1001)}, true},
  };
  for (const auto& c : cases) {
    ConnLimits limits;
    limits.maxMessage = 1000;
    ConnectWith(limits);
    for (const auto& f : c.frames) client_->Send(f);
    ReadOut r = Read(2000);
    if (!c.refused) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.data, limit);
      continue;
    }
    EXPECT_TRUE(r.err == ErrReadLimit) << r.err.text();
    auto close = client_->ReadFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->b0, 0x88);
    EXPECT_EQ(close->payload, ClosePayload(1009));
  }
}

TEST_F(LimitedConn, BudgetRefusesALargeMessageThatDoesNotFitAndIsGivenBackWhenConsumed) {
  auto budget = std::make_shared<InputBudget>(64 * 1024);
  ConnLimits limits;
  limits.budget = budget;
  ConnectWith(limits);
  Pair other = Another(limits);

  // Small messages that arrive whole take nothing from the budget.
  client_->Send(Frame(2, "small"));
  EXPECT_EQ(Read().data, "small");
  EXPECT_EQ(budget->Used(), 0u);

  // A 48 KiB message all there but its last byte holds its buffer against the budget.
  const std::string big(48 * 1024, 'b');
  Bytes wire = Frame(2, big);
  auto reading = StartRead(100 * 1024);
  client_->Send(Bytes(wire.begin(), wire.end() - 1));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (budget->Used() < big.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(budget->Used(), big.size());

  // Another connection announcing 32 KiB more is refused on the header with 1009.
  auto refused = StartReadOn(other.conn, 100 * 1024);
  other.client->Send(Header64(0x82, 32 * 1024));
  ReadOut r = Await(std::move(refused));
  EXPECT_TRUE(r.err == ErrInputBudget) << r.err.text();
  auto close = other.client->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, ClosePayload(1009));
  EXPECT_EQ(budget->Refused(), 1u);

  // Once the big message is read out, its bytes are free again for a new connection.
  client_->Send(Bytes(wire.end() - 1, wire.end()));
  EXPECT_EQ(Await(std::move(reading)).data, big);
  EXPECT_EQ(budget->Used(), 0u);
  Pair third = Another(limits);
  auto fits = StartReadOn(third.conn, 100 * 1024);
  third.client->Send(Frame(2, std::string(32 * 1024, 'c')));
  EXPECT_EQ(Await(std::move(fits)).data.size(), 32u * 1024);
  EXPECT_EQ(budget->Used(), 0u);

  // A connection that ends mid-message gives its bytes back too.
  auto cut = StartReadOn(third.conn, 100 * 1024);
  const Bytes part = Frame(2, std::string(40 * 1024, 'd'));
  third.client->Send(Bytes(part.begin(), part.end() - 10));
  while (budget->Used() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(budget->Used(), 0u);
  third.conn->Close();
  EXPECT_TRUE(Await(std::move(cut)).err);
  third.conn.reset();
  other.conn->Close();
  while (budget->Used() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(budget->Used(), 0u);
}

TEST_F(LimitedConn, BacklogCountsWhatThePeerHasNotTakenYet) {
  EXPECT_EQ(conn_->Backlog(), 0u);
  const std::string big(8 << 20, 'x');
  auto writing = StartWrite(big);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (conn_->Backlog() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(conn_->Backlog(), 0u);
  EXPECT_LE(conn_->Backlog(), big.size() + MaxHeaderSize);
  auto frame = client_->ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), big.size());
  EXPECT_FALSE(Await(std::move(writing)).second);
  EXPECT_EQ(conn_->Backlog(), 0u);
}

TEST_F(LimitedConn, CloseWithSendsTheCodeAfterPendingFramesAndReadsFailWithIt) {
  auto reading = StartRead(100);
  // A frame the peer has not read yet goes first; a Close meanwhile leaves the close frame its
  // way out.
  const std::string big(4 << 20, 'y');
  auto writing = StartWrite(big);
  auto closing = Start(conn_->CloseWith(1008, "slow consumer"));
  // Calls run on the strand in turn: this write comes after the close frame was queued.
  EXPECT_TRUE(Write("late").second == ErrCloseSent);
  EXPECT_FALSE(conn_->Close());
  auto data = client_->ReadFrame();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload.size(), big.size());
  auto close = client_->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->b0, 0x88);
  EXPECT_EQ(close->payload, ClosePayload(1008, "slow consumer"));
  Await(std::move(closing));
  EXPECT_FALSE(Await(std::move(writing)).second);
  ReadOut r = Await(std::move(reading));
  EXPECT_EQ(r.err.text(), "websocket: close 1008 (policy violation): slow consumer");
  EXPECT_EQ(r.err.code(), 1008);
  EXPECT_TRUE(client_->AtEnd()) << "the stream ends after the close";
}

}  // namespace
}  // namespace nubo::websocket
