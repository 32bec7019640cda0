// Identity at connect against the real chat node: nubo-chat with --jwt-key on a free port,
// keys made by OpenSSL and tokens signed by libjwt at test time, WebSocket clients that carry
// the token in a header, a cookie or the query.
#include "tests/support/harness.hpp"
#include "tests/support/jwt_tokens.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace nubo::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const std::string secret = "an HS256 secret of 32 bytes or more";

long unixNow() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

// Claims valid for ten minutes, with `extra` (JSON members) added.
std::string claims(const std::string& extra = {}) {
  return fmt::format(R"({{"sub":"u-1","name":"Ann","exp":{},"aud":"chat"{}}})", unixNow() + 600,
                     extra.empty() ? "" : "," + extra);
}

// A nubo-chat node on a free port whose key file holds `key`.
struct Node {
  Node(const std::string& key, std::vector<std::string> args) {
    ServerProcess::Options o;
    o.binary = NUBO_CHAT_BINARY;
    o.waitPortFree = false;
    o.files["jwt.key"] = key;
    o.args = {"--listen", fmt::format("127.0.0.1:{}", port), "--jwt-key", "jwt.key"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    proc = std::make_unique<ServerProcess>(o);
    EXPECT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 10s))
        << proc->Stdout() << proc->Stderr();
  }
  std::uint16_t port = FreePort();
  std::unique_ptr<ServerProcess> proc;
};

// A chat member over one WebSocket: requests and their answers, and "/message" notifies.
class Member {
 public:
  Member(std::uint16_t port, std::string_view path, std::string_view headers = {})
      : ws_(path, 5s, port, headers) {}
  WsClient& Ws() { return ws_; }
  /// The answer's body, prefixed with "error: " for an error answer.
  std::string Call(std::string_view method, std::string_view body) {
    const std::uint64_t seq = ++seq_;
    if (!ws_.SendBinary(EngineMessage(1, 0, method, body, seq))) return "send failed";
    while (auto m = ws_.ReadEngineMessage()) {
      if (m->cmd == 3) froms_.push_back(std::string(json::parse(m->body).at("from").as_string()));
      if (m->cmd == 2 && m->seq == seq) return (m->flags & 1 ? "error: " : "") + m->body;
    }
    return "no answer";
  }
  std::string Say(std::string_view room) {
    return Call("/say", json::serialize(json::object{{"room", room}, {"text", "hi"}}));
  }
  /// The "from" of the next message.
  std::string NextFrom() {
    while (froms_.empty()) {
      auto m = ws_.ReadEngineMessage();
      if (!m) return "no message";
      if (m->cmd == 3) froms_.push_back(std::string(json::parse(m->body).at("from").as_string()));
    }
    std::string from = froms_.front();
    froms_.erase(froms_.begin());
    return from;
  }

 private:
  WsClient ws_;
  std::uint64_t seq_ = 0;
  std::vector<std::string> froms_;
};

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// Each way a token comes, and each reason it is refused: 401 with that reason before the
// upgrade, one log line that never holds the token.
TEST(JwtChat, UpgradeAcceptedOrRefusedWithTheReason) {
  Node node(secret, {"--jwt-algorithm", "HS256", "--jwt-required", "--jwt-audience", "chat"});
  const std::string good = SignToken("HS256", secret, claims());
  const auto rsa = MakeKeyPair("RSA");
  struct Case {
    std::string name, path, headers;
    int status;
    std::string reason;
  } cases[] = {
      {"header", "/ws", bearer(good), 101, ""},
      {"cookie", "/ws", "Cookie: theme=dark; nubo_token=" + good + "\r\n", 101, ""},
      {"query", "/ws?token=" + good, "", 101, ""},
      {"missing", "/ws", "", 401, "token missing"},
      {"expired", "/ws",
       bearer(SignToken("HS256", secret,
                        fmt::format(R"({{"sub":"u","exp":{},"aud":"chat"}})", unixNow() - 5))),
       401, "token expired"},
      {"not yet valid", "/ws",
       bearer(SignToken("HS256", secret, claims(fmt::format(R"("nbf":{})", unixNow() + 300)))),
       401, "token not yet valid"},
      {"wrong key", "/ws", bearer(SignToken("HS256", std::string(40, 'k'), claims())), 401,
       "token signature invalid"},
      {"wrong algorithm", "/ws", bearer(SignToken("RS256", rsa.privatePem, claims())), 401,
       "token algorithm not accepted"},
      {"wrong audience", "/ws",
       bearer(SignToken("HS256", secret,
                        fmt::format(R"({{"sub":"u","exp":{},"aud":"mail"}})", unixNow() + 600))),
       401, "token audience not accepted"},
      {"malformed", "/ws?token=abc.%01.def", "", 401, "token malformed"},
  };
  for (const Case& c : cases) {
    WsClient ws(c.path, 5s, node.port, c.headers);
    ASSERT_TRUE(ws.Handshake()) << c.name;
    EXPECT_EQ(ws.Handshake()->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(ws.Handshake()->body, c.reason + "\n") << c.name;
      EXPECT_EQ(ws.Handshake()->Header("WWW-Authenticate"), "Bearer") << c.name;
      EXPECT_TRUE(node.proc->WaitStdout(c.reason) || node.proc->WaitStderr(c.reason)) << c.name;
    }
  }
  const std::string log = node.proc->Stdout() + node.proc->Stderr();
  EXPECT_EQ(log.find(good.substr(good.rfind('.'))), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
}

// With a public key: the signer's tokens pass and name the member; an HS256 token made with
// the public key as its secret does not. Topic permissions come from the claim; without
// --jwt-required a connection without a token is served anonymously, as before.
TEST(JwtChat, PublicKeysNamesAndTopicPermissions) {
  for (const std::string alg : {"RS256", "ES256"}) {
    SCOPED_TRACE(alg);
    const KeyPair key = MakeKeyPair(alg == "RS256" ? "RSA" : "EC");
    Node node(key.publicPem, {"--jwt-algorithm", alg, "--jwt-topics-claim", "topics"});

    WsClient confused("/ws", 5s, node.port, bearer(SignToken("HS256", key.publicPem, claims())));
    ASSERT_TRUE(confused.Handshake());
    EXPECT_EQ(confused.Handshake()->status, 401);
    EXPECT_EQ(confused.Handshake()->body, "token algorithm not accepted\n");
    WsClient stranger("/ws", 5s, node.port,
                      bearer(SignToken(alg, MakeKeyPair(alg == "RS256" ? "RSA" : "EC").privatePem,
                                       claims())));
    ASSERT_TRUE(stranger.Handshake());
    EXPECT_EQ(stranger.Handshake()->body, "token signature invalid\n");

    const std::string token = SignToken(
        alg, key.privatePem, claims(R"("topics":{"join":["room-*"],"publish":["room-1"]})"));
    Member ann(node.port, "/ws?token=" + token);
    ASSERT_TRUE(ann.Ws().Open());
    Member anon(node.port, "/ws");
    ASSERT_TRUE(anon.Ws().Open());

    EXPECT_EQ(ann.Call("/join", "lobby"), "error: not permitted to join this room");
    EXPECT_EQ(ann.Call("/subscribe", R"({"room":"lobby"})"),
              "error: not permitted to join this room");
    EXPECT_EQ(ann.Call("/join", "room-1"), "0");
    EXPECT_EQ(ann.Call("/join", "room-2"), "0");
    EXPECT_EQ(ann.Say("room-2"), "error: not permitted to speak in this room");
    EXPECT_EQ(anon.Call("/join", "room-1"), "0");
    EXPECT_EQ(anon.Call("/join", "lobby"), "0");

    EXPECT_EQ(ann.Say("room-1"), "0");
    EXPECT_EQ(anon.NextFrom(), "Ann");
    EXPECT_EQ(anon.Say("room-1"), "0");
    EXPECT_EQ(ann.NextFrom(), "Ann");  // its own message first
    EXPECT_TRUE(ann.NextFrom().starts_with("127.0.0.1:"));
  }
}

TEST(JwtChat, KeyThatDoesNotFitStopsStartUp) {
  ServerProcess::Options o;
  o.binary = NUBO_CHAT_BINARY;
  o.waitPortFree = false;
  o.args = {"--listen", fmt::format("127.0.0.1:{}", FreePort()), "--jwt-algorithm", "RS256"};
  o.env = {"NUBO_JWT_KEY=" + secret};
  ServerProcess p(o);
  EXPECT_EQ(p.WaitExit(10s), 2);
  EXPECT_EQ(p.Stderr(),
            "nubo-chat: NUBO_JWT_KEY: RS256 takes a PEM public key (-----BEGIN PUBLIC KEY-----)\n");
}

}  // namespace
}  // namespace nubo::testing
