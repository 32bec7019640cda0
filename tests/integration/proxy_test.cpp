// nubo-server behind a trusted proxy: the client's address from X-Forwarded-For is what the
// /auth lockout counts and what the engine logs; a peer that is no proxy cannot name itself.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nubo::testing {
namespace {

std::optional<EngineMsg> nextAnswer(WsClient& ws) {
  for (;;) {
    auto m = ws.ReadEngineMessage();
    if (!m || m->cmd == 2) return m;
  }
}

int upgradeStatus(std::uint16_t port, std::string_view extra, const std::string& from = {}) {
  WsClient ws("/ws", 5s, port, extra, from);
  return ws.Handshake() ? ws.Handshake()->status : 0;
}

TEST(BehindProxy, TheLockoutAndTheLogsSeeTheForwardedClient) {
  const std::uint16_t port = FreePort();
  ServerProcess::Options o;
  o.args = {"--listen", "127.0.0.1:" + std::to_string(port), "--trusted-proxies", "127.0.0.1",
            "--max-auth-failures-per-address", "1"};
  o.waitPortFree = false;
  ServerProcess server(o);
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 30s)) << server.Stderr();

  const std::string client = "X-Forwarded-For: 198.51.100.7\r\n";
  {
    WsClient ws("/ws", 5s, port, client);
    ASSERT_TRUE(ws.Open());
    ASSERT_TRUE(ws.SendBinary(EngineMessage(1, 0, "/auth", "wrong", 1)));
    const auto answer = nextAnswer(ws);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "1");
  }
  ASSERT_TRUE(server.WaitStdout("\t198.51.100.7:")) << server.Stdout();
  ASSERT_TRUE(server.WaitStdout("from this address, locked out for 1000 ms\n")) << server.Stdout();
  // Within the second the lockout lasts: that client is refused, the proxy's other clients
  // are not, and a peer that is no proxy is itself whatever header it sends.
  EXPECT_EQ(upgradeStatus(port, client), 429);
  EXPECT_EQ(upgradeStatus(port, "X-Forwarded-For: 198.51.100.8\r\n"), 101);
  EXPECT_EQ(upgradeStatus(port, client, "127.0.0.2"), 101);
  EXPECT_EQ(server.Stdout().find("\t127.0.0.1:"), std::string::npos)
      << "the proxy's own address is in no log line:\n"
      << server.Stdout();
}

}  // namespace
}  // namespace nubo::testing
