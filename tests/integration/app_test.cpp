// The application over real WebSocket connections to the real binary: the "/auth" answer
// bytes, "/notify" timing, numbering and body, the broadcaster's stderr lines, and removal of
// subscribers whose connection ends.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace nubo::testing {
namespace {

constexpr std::uint8_t cmdRequest = 1;
constexpr std::uint8_t cmdResponse = 2;
constexpr std::uint8_t cmdNotify = 3;

std::string notifyText() {
  std::string s;
  for (int i = 0; i < 7; ++i) s += "NewMessage";
  for (int i = 0; i < 5; ++i) s += "RPCServer";
  for (int g = 0; g < 7; ++g) {
    for (int i = 0; i < 6; ++i) s += "NewMessage";
    s += "NewMes";
  }
  return s + ",this is end of Data";
}

// Sends "/auth" with `key` and returns the answer's body.
std::string auth(WsClient& ws, std::string_view key, std::uint64_t seq, std::uint8_t flags = 0) {
  if (!ws.SendBinary(EngineMessage(cmdRequest, flags, "/auth", key, seq))) return "send failed";
  for (;;) {
    const auto m = ws.ReadEngineMessage();
    if (!m) return "no answer";
    if (m->cmd == cmdResponse && m->seq == seq) return m->body;
  }
}

std::optional<EngineMsg> nextNotify(WsClient& ws) {
  for (;;) {
    auto m = ws.ReadEngineMessage();
    if (!m || m->cmd == cmdNotify) return m;
  }
}

class App : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr(); }
  ServerProcess server;
};

TEST_F(App, AuthAnswerBytes) {
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  ASSERT_TRUE(ws.SendBinary(EngineMessage(cmdRequest, 0, "/auth", "qzj", 5)));
  const auto answer = ws.ReadEngineMessage();
  ASSERT_TRUE(answer);
  const std::string expected(
      "\x06\x00\x00\x00\x00\x02\x00\x05\x05\x00\x00\x00\x00\x00\x00\x00"
      "/auth0",
      22);
  EXPECT_EQ(answer->raw, expected);
  // Unknown methods still get the engine's error answer.
  ASSERT_TRUE(ws.SendBinary(EngineMessage(cmdRequest, 0, "/nope", "", 6)));
  const auto missing = ws.ReadEngineMessage();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->seq, 6u);
  EXPECT_EQ(missing->body, "method not found");
}

TEST_F(App, RefusedKeysAreNotListed) {
  WsClient refused;
  ASSERT_TRUE(refused.Open());
  const std::uint8_t errorFlag = 1;
  EXPECT_EQ(auth(refused, "", 1), "1");
  EXPECT_EQ(auth(refused, "QZJ", 2), "1");
  EXPECT_EQ(auth(refused, "qzj ", 3), "1");
  EXPECT_EQ(auth(refused, " qzj", 4), "1");
  EXPECT_EQ(auth(refused, "qzj", 5, errorFlag), "1");
  // One accepted connection beside it: each cycle counts one subscriber.
  WsClient accepted;
  ASSERT_TRUE(accepted.Open());
  EXPECT_EQ(auth(accepted, "qzj", 1), "0");
  const auto first = nextNotify(accepted);
  ASSERT_TRUE(first);
  ASSERT_TRUE(server.WaitStderr("clients listen"));
  EXPECT_NE(server.Stderr().find(" 1  clients listen Broad casting...\n"), std::string::npos)
      << server.Stderr();
  EXPECT_EQ(server.Stderr().find(" 2  clients"), std::string::npos) << server.Stderr();
  // The key never reaches the logs.
  EXPECT_EQ(server.Stdout().find("qzj"), std::string::npos);
  EXPECT_EQ(server.Stderr().find("qzj"), std::string::npos);
}

TEST_F(App, NotifiesOncePerSecondNumberedFromOne) {
  // Cycles with nobody listed write nothing and take no number.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server.Stderr(), "");
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  EXPECT_EQ(auth(ws, "qzj", 7), "0");
  std::vector<EngineMsg> notes;
  std::vector<std::chrono::steady_clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    auto m = nextNotify(ws);
    ASSERT_TRUE(m) << i;
    at.push_back(std::chrono::steady_clock::now());
    notes.push_back(std::move(*m));
  }
  const std::string text = notifyText();
  ASSERT_EQ(text.size(), 597u);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].method, "/notify");
    EXPECT_EQ(notes[i].flags, 0);
    EXPECT_EQ(notes[i].seq, i + 1);
    EXPECT_TRUE(notes[i].body == text);
    EXPECT_EQ(notes[i].raw.size(), 16u + 7u + 597u);
  }
  // Each cycle is followed by a 1-second pause.
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 900ms);
    EXPECT_LT(at[i] - at[i - 1], 5s);
  }
}

TEST_F(App, BroadcastLinesCountSubscribersAndClosedOnesGo) {
  WsClient a, b, c;
  ASSERT_TRUE(a.Open() && b.Open() && c.Open());
  EXPECT_EQ(auth(a, "qzj", 1), "0");
  EXPECT_EQ(auth(b, "qzj", 1), "0");
  EXPECT_EQ(auth(c, "qzj", 1), "0");
  ASSERT_TRUE(server.WaitStderr(" 3  clients listen Broad casting...\n")) << server.Stderr();

  // Listed twice: every cycle pushes to it twice and counts it twice.
  EXPECT_EQ(auth(c, "qzj", 2), "0");
  ASSERT_TRUE(server.WaitStderr(" 4  clients listen Broad casting...\n")) << server.Stderr();
  std::optional<EngineMsg> prev;
  bool pairSeen = false;
  for (int i = 0; i < 8 && !pairSeen; ++i) {
    auto m = nextNotify(c);
    ASSERT_TRUE(m);
    pairSeen = prev && prev->seq == m->seq;
    prev = std::move(m);
  }
  EXPECT_TRUE(pairSeen) << "a connection listed twice gets each notify twice";

  // c goes: both its entries leave the list.
  ASSERT_TRUE(c.Close());
  ASSERT_TRUE(server.WaitStderr(" 2  clients listen Broad casting...\n")) << server.Stderr();
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(server.WaitStderr(" 1  clients listen Broad casting...\n")) << server.Stderr();
  ASSERT_TRUE(nextNotify(b));

  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \d+  clients listen Broad casting\.\.\.)");
  const auto lines = LinesWithPrefix(server.Stderr(), "");
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
}  // namespace nubo::testing
