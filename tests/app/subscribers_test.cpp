// The access check, the subscriber list and its removal hook, on in-memory connections.
#include "app/subscribers.hpp"

#include "tests/rpc/capture.hpp"
#include "tests/rpc/fixture.hpp"
#include "tests/rpc/memconn.hpp"

#include <gtest/gtest.h>

namespace nubo::app {
namespace {

using nubo::testing::BodyOf;
using nubo::testing::ByteVec;
using nubo::testing::ClientRig;
using nubo::testing::Raw;
using nubo::testing::Request;

std::size_t listed() {
  std::lock_guard lock(broadcastMux);
  return BroadcastClients.size();
}

std::size_t listedAs(const ClientPtr& c) {
  std::lock_guard lock(broadcastMux);
  return static_cast<std::size_t>(std::count(BroadcastClients.begin(), BroadcastClients.end(), c));
}

class Subscribers : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.handler->Handle("/auth", AccessHandler);
    rig.handler->HandleDisconnected(RemoveBroadcastClient);
    std::lock_guard lock(broadcastMux);
    BroadcastClients.clear();
  }
  void TearDown() override {
    std::lock_guard lock(broadcastMux);
    BroadcastClients.clear();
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

TEST(RemoveBroadcastClient, MovesTheLastEntryIntoEachFreedPlace) {
  asio::io_context ioc;
  auto make = [&] {
    return std::make_shared<Client>(std::make_shared<nubo::testing::MemConn>(ioc.get_executor()),
                                    DefaultCodec, NewHandler(), nullptr);
  };
  const ClientPtr a = make(), b = make(), c = make(), d = make(), never = make();
  {
    std::lock_guard lock(broadcastMux);
    BroadcastClients = {a, b, c, b, d};
  }
  EXPECT_EQ(indexOfClient(b, BroadcastClients), 1);
  EXPECT_EQ(indexOfClient(never, BroadcastClients), -1);
  EXPECT_EQ(indexOfClient(a, {}), -1);

  RemoveBroadcastClient(never);
  EXPECT_EQ(BroadcastClients, (std::vector<ClientPtr>{a, b, c, b, d}));
  // b at 1 gets d, then b at 3 (now last) is dropped.
  RemoveBroadcastClient(b);
  EXPECT_EQ(BroadcastClients, (std::vector<ClientPtr>{a, d, c}));
  RemoveBroadcastClient(a);
  EXPECT_EQ(BroadcastClients, (std::vector<ClientPtr>{c, d}));
  RemoveBroadcastClient(d);
  RemoveBroadcastClient(c);
  EXPECT_TRUE(BroadcastClients.empty());
}

}  // namespace
}  // namespace nubo::app
