// The access check, the subscriber list and its removal hook, on in-memory connections.
#include "app/subscribers.hpp"

#include "tests/support/capture.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/memconn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace nubo::app {
namespace {

using nubo::testing::BodyOf;
using nubo::testing::ByteVec;
using nubo::testing::ClientRig;
using nubo::testing::Raw;
using nubo::testing::Request;

std::size_t listed() {
  std::lock_guard lock(broadcastMux);
  return BroadcastClients.Entries();
}

// Entries of `c` in `list`; 0 when it is not listed.
std::size_t entriesOf(const SubscriberList& list, const ClientPtr& c) {
  const int i = list.IndexOf(c);
  return i < 0 ? 0 : list.Slots()[static_cast<std::size_t>(i)].entries;
}

std::size_t listedAs(const ClientPtr& c) {
  std::lock_guard lock(broadcastMux);
  return entriesOf(BroadcastClients, c);
}

// The clients of the list's slots, in order.
std::vector<ClientPtr> slotClients() {
  std::vector<ClientPtr> out;
  for (const auto& s : BroadcastClients.Slots()) out.push_back(s.client);
  return out;
}

class Subscribers : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.handler->Handle("/auth", AccessHandler);
    rig.handler->HandleDisconnected(RemoveBroadcastClient);
    std::lock_guard lock(broadcastMux);
    BroadcastClients = SubscriberList();
  }
  void TearDown() override {
    std::lock_guard lock(broadcastMux);
    BroadcastClients = SubscriberList();
  }
  nubo::testing::LogCapture log;
  ClientRig rig;
};

TEST(NotifyText, Is597BytesOfTheFixedRecipe) {
  const std::string& text = NotifyText();
  ASSERT_EQ(text.size(), 597u);
  EXPECT_EQ(text.substr(0, 20), "NewMessageNewMessage");
  EXPECT_EQ(text.substr(70, 45), "RPCServerRPCServerRPCServerRPCServerRPCServer");
  const std::string group = "NewMessageNewMessageNewMessageNewMessageNewMessageNewMessageNewMes";
  ASSERT_EQ(group.size(), 66u);
  for (std::size_t g = 0; g < 7; ++g) EXPECT_EQ(text.substr(115 + 66 * g, 66), group) << g;
  EXPECT_EQ(text.substr(577), ",this is end of Data");
}

TEST(ConstantTimeEquals, ComparesBytesExactly) {
  EXPECT_TRUE(ConstantTimeEquals("qzj", "qzj"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  for (const char* other : {"QZJ", "qzj ", " qzj", "qz", "qzk", ""}) {
    EXPECT_FALSE(ConstantTimeEquals(other, "qzj")) << other;
  }
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("qzj\0", 4), "qzj"));
}

TEST_F(Subscribers, AccessKeyAnswersAndListing) {
  ASSERT_EQ(AccessKey(), "qzj");
  struct Case {
    ByteVec request;
    std::string answer;
  };
  const Case cases[] = {
      {Request("/auth", "qzj", 5), "0"},
      {Request("/auth", "", 6), "1"},
      {Request("/auth", "QZJ", 7), "1"},
      {Request("/auth", "qzj ", 8), "1"},
      {Request("/auth", " qzj", 9), "1"},
      {Request("/auth", "\"qzj\"", 10), "1"},
      {Request("/auth", "qzj", 11, HeaderFlagMaskError), "1"},  // error-flagged body
      {Request("/auth", "qzj", 12), "0"},
  };
  std::vector<ByteVec> input;
  for (const auto& c : cases) input.push_back(c.request);
  std::size_t listedWhileOpen = 0;
  std::size_t listedAsClient = 0;
  rig.Serve(input, [&] {
    if (rig.Answers().size() < std::size(cases)) return false;
    listedWhileOpen = listed();
    listedAsClient = listedAs(rig.client);
    return true;
  });
  const auto answers = rig.Answers();
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(BodyOf(answers[i]), cases[i].answer) << i;
    EXPECT_EQ(answers[i][HeaderIndexCmd], CmdResponse);
  }
  // The worked example: the answer 0 to "/auth" with sequence number 5.
  EXPECT_EQ(answers[0], Raw(CmdResponse, 0, 5, "/auth", "0", 5));
  // Two accepted calls: listed twice; when the connection ends both entries go.
  EXPECT_EQ(listedWhileOpen, 2u);
  EXPECT_EQ(listedAsClient, 2u);
  EXPECT_EQ(listed(), 0u);
}

TEST_F(Subscribers, NotifyAuthListsWithoutAnswer) {
  const ByteVec notify = Raw(CmdNotify, 0, 5, "/auth", "qzj", 3);
  std::size_t seen = 0;
  rig.Serve({notify, Request("/auth", "qzj", 4)}, [&] {
    if (rig.Answers().size() < 1) return false;
    seen = listed();
    return true;
  });
  ASSERT_EQ(rig.Answers().size(), 1u);
  EXPECT_EQ(rig.Answers()[0], Raw(CmdResponse, 0, 5, "/auth", "0", 4));
  EXPECT_EQ(seen, 2u);
}

TEST_F(Subscribers, FailedAuthCallsUpToTheLimitThenTheConnectionCloses) {
  MaxAuthFailures = 3;
  const auto closedBefore = AuthFailureCloses.load();
  // A key that passes in between does not reset the count; the call after the third failure
  // is never answered.
  rig.Serve({Request("/auth", "x", 1), Request("/auth", "y", 2), Request("/auth", "qzj", 3),
             Request("/auth", "z", 4), Request("/auth", "qzj", 5)},
            [&] { return !rig.client->Running(); });
  MaxAuthFailures = 0;
  const auto answers = rig.Answers();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(BodyOf(answers[2]), "0");
  EXPECT_EQ(answers[3], Raw(CmdResponse, 0, 5, "/auth", "1", 4));
  EXPECT_EQ(AuthFailureCloses.load(), closedBefore + 1);
  EXPECT_NE(log.text().find("[WRN] [NUBO CLI]\t127.0.0.1:54321\t3 failed /auth calls, closing"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(listed(), 0u);
}

// Out of memory for a peer's message ends the connection like a read error: the client
// stops, its hooks run and its entries go.
TEST_F(Subscribers, OutOfMemoryWhileReceivingStopsTheClient) {
  rig.handler->SetLogTag("[NUBO SVR]");
  rig.handler->SetBufferFactory([](std::size_t size) -> Bytes {
    if (size > (1u << 20)) throw std::bad_alloc();
    return Bytes{std::make_shared<std::uint8_t[]>(size), size};
  });
  int disconnected = 0;
  rig.handler->HandleDisconnected([&](const ClientPtr&) { ++disconnected; });
  // A header that announces a 64 MiB body.
  ByteVec big = Request("/auth", "", 7);
  const std::uint32_t len = static_cast<std::uint32_t>(MaxBodyLen);
  for (int i = 0; i < 4; ++i) big[i] = static_cast<std::uint8_t>(len >> (8 * i));
  std::optional<std::size_t> listedBefore;
  rig.Serve({Request("/auth", "qzj", 6)}, [&] {
    if (rig.Answers().empty()) return false;
    if (!listedBefore) {
      listedBefore = listed();
      rig.conn->Feed(big);
    }
    return !rig.client->Running();
  });
  EXPECT_EQ(listedBefore, 1u);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(listed(), 0u);
  const std::string text = log.text();
  EXPECT_NE(text.find("[NUBO SVR]\t" + rig.conn->RemoteAddr().String() +
                      "\tDisconnected: std::bad_alloc\n"),
            std::string::npos)
      << text;
}

TEST(RemoveBroadcastClient, MovesTheLastSlotIntoTheFreedPlace) {
  asio::io_context ioc;
  auto make = [&] {
    return std::make_shared<Client>(std::make_shared<nubo::testing::MemConn>(ioc.get_executor()),
                                    DefaultCodec, NewHandler(), nullptr);
  };
  const ClientPtr a = make(), b = make(), c = make(), d = make(), never = make();
  {
    std::lock_guard lock(broadcastMux);
    BroadcastClients = SubscriberList();
    for (const auto& x : {a, b, c, b, d}) BroadcastClients.Add(x);
  }
  EXPECT_EQ(indexOfClient(b, BroadcastClients), 1);
  EXPECT_EQ(indexOfClient(never, BroadcastClients), -1);
  EXPECT_EQ(indexOfClient(a, SubscriberList{}), -1);
  EXPECT_EQ(BroadcastClients.Entries(), 5u);
  EXPECT_EQ(entriesOf(BroadcastClients, b), 2u);

  RemoveBroadcastClient(never);
  EXPECT_EQ(slotClients(), (std::vector<ClientPtr>{a, b, c, d}));
  EXPECT_EQ(BroadcastClients.Entries(), 5u);
  // Both entries of b go at once; the last slot, d, takes its place.
  RemoveBroadcastClient(b);
  EXPECT_EQ(slotClients(), (std::vector<ClientPtr>{a, d, c}));
  EXPECT_EQ(BroadcastClients.Entries(), 3u);
  EXPECT_EQ(indexOfClient(d, BroadcastClients), 1);
  RemoveBroadcastClient(a);
  EXPECT_EQ(slotClients(), (std::vector<ClientPtr>{c, d}));
  EXPECT_EQ(indexOfClient(c, BroadcastClients), 0);
  RemoveBroadcastClient(d);
  RemoveBroadcastClient(c);
  EXPECT_TRUE(BroadcastClients.Slots().empty());
  EXPECT_EQ(BroadcastClients.Entries(), 0u);
  // A client listed again after its removal starts from one entry.
  BroadcastClients.Add(b);
  EXPECT_EQ(entriesOf(BroadcastClients, b), 1u);
  BroadcastClients = SubscriberList();
}

// Standard error redirected into a temporary file for one scope.
class StderrCapture {
 public:
  StderrCapture() {
    std::FILE* f = std::tmpfile();
    fd_ = ::dup(fileno(f));
    std::fclose(f);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  int saved_;
};

// Two clients on in-memory connections, the first one stuck in a write, and the broadcaster
// running over the list `list` makes of them until the second has received `notes` messages.
class Broadcast : public ::testing::Test {
 protected:
  void Run(std::int64_t queueSize, const std::function<void(SubscriberList&)>& list,
           std::size_t notes) {
    handler->SetSendQueueSize(queueSize);
    handler->HandleOverstock([&](const ClientPtr& c, const MessagePtr&) {
      std::lock_guard lock(mu);
      ++overstock[c];
    });
    stuckConn->BlockWrites();
    RPCServer = NewServer();
    const bool done = nubo::testing::RunTask(ioc, [&]() -> asio::awaitable<void> {
      stuck = newClientWithConn(stuckConn, DefaultCodec, handler, nullptr);
      healthy = newClientWithConn(healthyConn, DefaultCodec, handler, nullptr);
      {
        std::lock_guard lock(broadcastMux);
        BroadcastClients = SubscriberList();
        list(BroadcastClients);
      }
      asio::co_spawn(ioc, broadcastServerInfo(), asio::detached);
      EXPECT_TRUE(co_await nubo::testing::WaitFor(
          [&] { return nubo::testing::SplitMessages(healthyConn->Written()).size() >= notes; }));
    }());
    ioc.stop();
    EXPECT_TRUE(done);
  }
  void TearDown() override {
    RPCServer.reset();
    std::lock_guard lock(broadcastMux);
    BroadcastClients = SubscriberList();
  }
  int overstocked(const ClientPtr& c) {
    std::lock_guard lock(mu);
    return overstock[c];
  }

  nubo::testing::LogCapture log;
  StderrCapture err;
  asio::io_context ioc;
  std::shared_ptr<Handler> handler = NewHandler();
  std::shared_ptr<nubo::testing::MemConn> stuckConn =
      std::make_shared<nubo::testing::MemConn>(asio::make_strand(ioc), 1001);
  std::shared_ptr<nubo::testing::MemConn> healthyConn =
      std::make_shared<nubo::testing::MemConn>(asio::make_strand(ioc), 1002);
  ClientPtr stuck, healthy;
  std::mutex mu;
  std::map<ClientPtr, int> overstock;
};

TEST_F(Broadcast, AFullQueueMissesCyclesWhileOthersGetEveryOne) {
  Run(
      1,
      [&](SubscriberList& l) {
        l.Add(stuck);
        l.Add(healthy);
      },
      4);

  // Every cycle reached the healthy subscriber, numbered one after another.
  const auto notes = nubo::testing::SplitMessages(healthyConn->Written());
  ASSERT_GE(notes.size(), 4u);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i], Raw(CmdNotify, 0, 7, "/notify", NotifyText(), i + 1)) << i;
  }
  // The stuck one holds one message in its write and one in its queue; the rest overflowed.
  EXPECT_GE(overstocked(stuck), 2);
  EXPECT_EQ(overstocked(healthy), 0);
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 2  clients listen Broad casting\.\.\.)");
  std::istringstream lines(err.text());
  std::size_t count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_GE(count, notes.size());
}

// Each entry gets its delivery while the queue has room; a client listed far more often than
// its queue holds costs a cycle only what the queue takes, and one refused push.
TEST_F(Broadcast, OneDeliveryPerEntryUpToWhatTheQueueTakes) {
  Run(
      8,
      [&](SubscriberList& l) {
        for (int i = 0; i < 100000; ++i) l.Add(stuck);
        l.Add(healthy);
        l.Add(healthy);
      },
      4);

  // Two entries, two deliveries of each cycle's message.
  const auto notes = nubo::testing::SplitMessages(healthyConn->Written());
  ASSERT_GE(notes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(notes[i], Raw(CmdNotify, 0, 7, "/notify", NotifyText(), i / 2 + 1)) << i;
  }
  // The log line still counts every entry.
  std::size_t cycles = 0;
  std::istringstream lines(err.text());
  for (std::string l; std::getline(lines, l);) {
    cycles += l.find(" 100002  clients listen Broad casting...") != std::string::npos;
  }
  EXPECT_GE(cycles, 2u) << err.text();
  // The stuck client refused one push per cycle, not one per entry.
  EXPECT_GE(overstocked(stuck), 2);
  EXPECT_LE(static_cast<std::size_t>(overstocked(stuck)), cycles);
  EXPECT_EQ(overstocked(healthy), 0);
}

}  // namespace
}  // namespace nubo::app
