// The client's address behind a trusted reverse proxy: the proxy set, the forwarding headers,
// and what the server does with them (the handler's view, the per-address limit).
#include "http/forwarded.hpp"

#include "tests/http/local_server.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace nubo::http {
namespace {

namespace bhttp = beast::http;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using nubo::testing::GetRequest;
using nubo::testing::RawClient;
using testing::LocalServer;

// The function returns a value, so a fatal assertion cannot be used here. A bad item is recorded
// as a test failure and the test goes on with a default set.
TrustedProxies Proxies(const std::vector<std::string>& items) {
  std::string why;
  auto p = TrustedProxies::Parse(items, &why);
  if (!p) ADD_FAILURE() << why;
  return p.value_or(TrustedProxies{});
}

TEST(TrustedProxies, ContainsAddressesAndRanges) {
  const TrustedProxies set =
      Proxies({"127.0.0.1", "10.0.0.0/8", "192.168.7.9/31", "2001:db8::/32", "[::1]", "fd00::1/127"});
  struct Case {
    const char* address;
    bool in;
  } cases[] = {
      {"127.0.0.1", true},          {"127.0.0.2", false},
      {"10.255.1.2", true},         {"11.0.0.1", false},
      {"192.168.7.8", true},        {"192.168.7.9", true},
      {"192.168.7.10", false},      {"::ffff:10.1.2.3", true},  // mapped counts as IPv4
      {"::ffff:127.0.0.1", true},   {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},       {"::1", true},
      {"::2", false},               {"fd00::", true},
      {"fd00::2", false},           {"::a00:1", false},  // IPv4-compatible is not IPv4
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.Contains(ip::make_address(c.address)), c.in) << c.address;
  }
  // A prefix that cuts into a byte, and host bits past the prefix ignored.
  const TrustedProxies odd = Proxies({"172.16.5.5/12"});
  // The /12 fixes the first byte and the top four bits of the second: 16 is 0001 0000, so second
  // bytes 16 to 31 are in and 32 is out.
  EXPECT_TRUE(odd.Contains(ip::make_address("172.31.255.255")));
  EXPECT_FALSE(odd.Contains(ip::make_address("172.32.0.0")));
  // A zero-length prefix takes in its own address family and nothing of the other.
  EXPECT_TRUE(Proxies({"0.0.0.0/0"}).Contains(ip::make_address("203.0.113.1")));
  EXPECT_FALSE(Proxies({"0.0.0.0/0"}).Contains(ip::make_address("2001:db8::1")));
}

TEST(TrustedProxies, RefusesWhatIsNoAddressOrRange) {
  // Prefix lengths end at 32 for IPv4 and 128 for IPv6, and may not be missing, signed or
  // non-numeric. A port, a zone id, a host name and a shortened IPv4 form are refused too.
  for (const char* bad : {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x",
                          "10.0.0.1:80", "[::1", "1.2.3", "fe80::1%eth0", "10.0.0.0/-1"}) {
    EXPECT_TRUE(TrustedProxies::Check(bad).has_value()) << bad;
  }
  std::string why;
  // One bad item fails the whole list, good entries included, and the reason must quote that item.
  EXPECT_FALSE(TrustedProxies::Parse({"127.0.0.1", "nope"}, &why));
  EXPECT_NE(why.find("\"nope\""), std::string::npos) << why;
}

struct HeaderCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  ForwardedClient::Outcome outcome;
  const char* client = "";  // "address port" when found
};

TEST(ForwardedFor, ReadsTheChainFromTheRight) {
  using O = ForwardedClient::Outcome;
  const TrustedProxies trusted = Proxies({"127.0.0.1", "10.0.0.0/8", "2001:db8:1::/48"});
  // The peer is itself a trusted proxy. Its port 40000 is expected wherever the header gives no
  // numeric port.
  const tcp::endpoint peer(ip::make_address("127.0.0.1"), 40000);
  // Malformed means the deciding element cannot be read; Unknown means it reads well but names no
  // address, as "unknown", "_hidden" or an element without for. Garbage to the left of the client
  // does not matter, because reading has already stopped.
  const std::vector<HeaderCase> cases = {
      {"no header", {}, O::None},
      {"one address", {{"X-Forwarded-For", "203.0.113.7"}}, O::Found, "203.0.113.7 40000"},
      {"chain: rightmost untrusted wins over what the client wrote",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7, 10.1.1.1"}}, O::Found,
       "203.0.113.7 40000"},
      {"all trusted: the leftmost", {{"X-Forwarded-For", "10.0.0.5,127.0.0.1"}}, O::Found,
       "10.0.0.5 40000"},
      {"lines joined in order",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "10.0.0.2"}}, O::Found,
       "198.51.100.1 40000"},
      {"empty elements skipped", {{"X-Forwarded-For", " ,203.0.113.7 ,, "}}, O::Found,
       "203.0.113.7 40000"},
      {"garbage left of the client is the client's own",
       {{"X-Forwarded-For", "<script>, 203.0.113.7"}}, O::Found, "203.0.113.7 40000"},
      {"IPv4 with a port", {{"X-Forwarded-For", "203.0.113.7:5555"}}, O::Found,
       "203.0.113.7 5555"},
      {"bare IPv6", {{"X-Forwarded-For", "2001:db8:2::7"}}, O::Found, "2001:db8:2::7 40000"},
      {"IPv6 in brackets with a port", {{"X-Forwarded-For", "[2001:db8:2::7]:443"}}, O::Found,
       "2001:db8:2::7 443"},
      {"trusted IPv6 skipped", {{"X-Forwarded-For", "2001:db8:2::7, 2001:db8:1::1"}}, O::Found,
       "2001:db8:2::7 40000"},
      {"garbage", {{"X-Forwarded-For", "not-an-address"}}, O::Malformed},
      {"garbage behind a trusted hop", {{"X-Forwarded-For", "x y, 10.0.0.1"}}, O::Malformed},
      {"port out of range", {{"X-Forwarded-For", "203.0.113.7:70000"}}, O::Malformed},
      {"unclosed bracket", {{"X-Forwarded-For", "[2001:db8::1"}}, O::Malformed},
      {"zone id", {{"X-Forwarded-For", "fe80::1%eth0"}}, O::Malformed},
      {"empty header", {{"X-Forwarded-For", ""}}, O::Malformed},
      {"unknown", {{"X-Forwarded-For", "unknown"}}, O::Unknown},
      {"X-Forwarded-For before Forwarded",
       {{"Forwarded", "for=192.0.2.1"}, {"X-Forwarded-For", "203.0.113.7"}}, O::Found,
       "203.0.113.7 40000"},
      {"Forwarded token", {{"Forwarded", "for=192.0.2.60;proto=http;by=203.0.113.43"}},
       O::Found, "192.0.2.60 40000"},
      {"Forwarded quoted IPv6 with port",
       {{"Forwarded", "for=\"[2001:db8:cafe::17]:4711\""}}, O::Found, "2001:db8:cafe::17 4711"},
      {"Forwarded chain, name in any case",
       {{"Forwarded", "for=192.0.2.43, FOR=198.51.100.17;proto=https, for=10.0.0.9"}}, O::Found,
       "198.51.100.17 40000"},
      {"Forwarded comma inside quotes",
       {{"Forwarded", "for=203.0.113.7;note=\"a, b\", for=10.0.0.9"}}, O::Found,
       "203.0.113.7 40000"},
      {"Forwarded obfuscated port", {{"Forwarded", "for=\"192.0.2.9:_abc\""}}, O::Found,
       "192.0.2.9 40000"},
      {"Forwarded obfuscated node", {{"Forwarded", "for=_hidden"}}, O::Unknown},
      {"Forwarded hop without for", {{"Forwarded", "for=203.0.113.7, by=10.0.0.1"}}, O::Unknown},
      {"Forwarded unquoted IPv6", {{"Forwarded", "for=[2001:db8::1]"}}, O::Malformed},
      {"Forwarded bare IPv6 in quotes", {{"Forwarded", "for=\"2001:db8::1\""}}, O::Malformed},
      {"Forwarded unclosed quote", {{"Forwarded", "for=\"192.0.2.1"}}, O::Malformed},
      {"Forwarded for twice in one element", {{"Forwarded", "for=192.0.2.1;for=192.0.2.2"}},
       O::Malformed},
      {"Forwarded no value", {{"Forwarded", "for="}}, O::Malformed},
      {"Forwarded garbage", {{"Forwarded", "hello world"}}, O::Malformed},
  };
  for (const auto& c : cases) {
    Request req{bhttp::verb::get, "/", 11};
    // insert keeps an earlier field of the same name, where set would replace it; the case with
    // two X-Forwarded-For lines depends on that.
    for (const auto& [name, value] : c.headers) req.insert(name, value);
    const ForwardedClient got = ForwardedFor(req, peer, trusted);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    if (c.outcome == O::Found && got.outcome == O::Found) {
      EXPECT_EQ(got.client.address().to_string() + " " + std::to_string(got.client.port()),
                c.client)
          << c.name;
    }
  }
}

// A server behind a proxy on 127.0.0.1: "/" answers with the client's address as the handler
// sees it, "/hold" takes the connection over (as an upgrade does) and keeps it.
class BehindProxy : public ::testing::Test {
 protected:
  ~BehindProxy() override {
    // The taken-over sockets belong to the server's event loop: they go before it does.
    std::lock_guard lock(mu_);
    // Members are destroyed after this body, server_ first, so without the clear the sockets would
    // outlive the event loop. The lock is needed because the server's thread is still running
    // here.
    held_.clear();
  }
  // Must come before Port, Get and Hold, since server_ is empty until then. The limit is a
  // parameter because it has to be set before the server listens.
  void Start(std::int64_t perAddress) {
    server_.emplace(
        [this](ResponseWriter& w, const Request& req) -> asio::awaitable<void> {
          // Runs on the server's thread. It returns without a reply because after Hijack the
          // connection belongs to the entry in held_, which keeps it open until erased.
          if (req.target() == "/hold") {
            auto h = w.Hijack();
            std::lock_guard lock(mu_);
            if (h) held_.push_back(std::move(*h));
            co_return;
          }
          co_await w.Reply(
              TextReply(req, bhttp::status::ok, w.RemoteEndpoint().address().to_string()));
        },
        ServerOptions{}, [perAddress](Server& s) {
          s.SetTrustedProxies(std::make_shared<TrustedProxies>(Proxies({"127.0.0.1"})));
          s.SetMaxConnectionsPerAddress(perAddress);
        });
  }
  std::uint16_t Port() { return server_->Port(); }

  // The status and body of "/" with `extra` header lines, sent from `from`.
  std::pair<int, std::string> Get(const std::string& from, std::string_view extra,
                                  std::string_view target = "/") {
    RawClient c(Port(), 5s, from);
    // Status 0 is no HTTP status, so a failed exchange makes the caller's comparison fail. `extra`
    // needs complete lines, each ending in CRLF.
    if (!c.Connected() || !c.Send(GetRequest(target, extra))) return {0, ""};
    const auto res = c.ReadResponse();
    if (!res) return {0, ""};
    std::string body = res->body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return {res->status, body};
  }

  // A connection from `from` taken over with `extra` header lines; it stays open.
  std::unique_ptr<RawClient> Hold(const std::string& from, std::string_view extra) {
    // Counted before sending, so the wait below ends on this request's hand-over and not on an
    // earlier one.
    const std::size_t before = Held();
    auto c = std::make_unique<RawClient>(Port(), 5s, from);
    EXPECT_TRUE(c->Send(GetRequest("/hold", extra)));
    // The hand-over happens on the server's thread; returning earlier would let the caller read
    // held_ or test the limit before the connection is in place.
    EXPECT_TRUE(nubo::testing::WaitUntil([&] { return Held() > before; }, 5s));
    return c;
  }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Entries are in hand-over order. The endpoint is returned by value, since a reference would be
  // used after the lock is gone; an index past the end throws.
  tcp::endpoint HeldRemote(std::size_t i) {
    std::lock_guard lock(mu_);
    return held_.at(i).remote;
  }

  // Guards held_, which the handler fills on the server's thread and the test reads and clears on
  // its own. It is not recursive, so Held and HeldRemote must not be called with it locked.
  std::mutex mu_;
  std::vector<Hijacked> held_;
  std::optional<LocalServer> server_;  // last: stopped before what its handler uses
};

TEST_F(BehindProxy, TheTrustedProxysHeaderNamesTheClientAnyoneElsesIsIgnored) {
  Start(0);
  EXPECT_EQ(Get("127.0.0.1", "X-Forwarded-For: 198.51.100.7\r\n"),
            std::pair(200, std::string("198.51.100.7")));
  EXPECT_EQ(Get("127.0.0.1", "Forwarded: for=\"[2001:db8::5]:9\"\r\n"),
            std::pair(200, std::string("2001:db8::5")));
  EXPECT_EQ(Get("127.0.0.1", ""), std::pair(200, std::string("127.0.0.1")));
  // A forged header from a peer that is no proxy changes nothing.
  EXPECT_EQ(Get("127.0.0.2", "X-Forwarded-For: 198.51.100.7\r\n"),
            std::pair(200, std::string("127.0.0.2")));
  EXPECT_EQ(server_->Get().Stats().forwardedMalformed, 0u);

  // What the new owner of a taken-over connection gets is the client too.
  auto held = Hold("127.0.0.1", "X-Forwarded-For: 203.0.113.9\r\n");
  EXPECT_EQ(HeldRemote(0).address().to_string(), "203.0.113.9");
}

TEST_F(BehindProxy, AMalformedHeaderKeepsThePeerAndIsLoggedOnceCountedAlways) {
  nubo::testing::LogCapture log;
  Start(0);
  // Each Get opens its own connection, so "logged once" holds across connections and not just
  // within one.
  for (int i = 0; i < 3; ++i) {
    // The hex escape ends at the t, which is no hex digit, so the value holds the single byte
    // 0xFF. The handler then sees the peer's own address.
    EXPECT_EQ(Get("127.0.0.1", "X-Forwarded-For: evil\xfftext\r\n"),
              std::pair(200, std::string("127.0.0.1")));
  }
  EXPECT_EQ(server_->Get().Stats().forwardedMalformed, 3u);
  const std::string out = log.text();
  EXPECT_NE(out.find("evil\\xfftext"), std::string::npos) << out;
  EXPECT_EQ(out.find("evil\xff"), std::string::npos) << "the peer's bytes are escaped";
  // First and last match at the same place means exactly one match; none at all was ruled out
  // above.
  EXPECT_EQ(out.find("evil"), out.rfind("evil")) << "logged once: " << out;
}

TEST_F(BehindProxy, PerAddressLimitCountsForwardedClientsNotTheProxy) {
  Start(2);
  const std::string a = "X-Forwarded-For: 198.51.100.7\r\n";
  auto first = Hold("127.0.0.1", a);
  auto second = Hold("127.0.0.1", a);
  // The third of one client is refused; the proxy, with more than two connections open, is not.
  EXPECT_EQ(Get("127.0.0.1", a).first, 503);
  EXPECT_EQ(server_->Get().Stats().refusedPerAddress, 1u);
  EXPECT_EQ(Get("127.0.0.1", "X-Forwarded-For: 198.51.100.8\r\n"),
            std::pair(200, std::string("198.51.100.8")));
  // A plain request's place is given back when it is answered: the same client again.
  EXPECT_EQ(Get("127.0.0.1", "X-Forwarded-For: 198.51.100.8\r\n").first, 200);
  EXPECT_EQ(Get("127.0.0.1", "X-Forwarded-For: 198.51.100.8\r\n").first, 200);
  // A peer that is no proxy is counted by its own address at the accept, as without proxies.
  RawClient direct1(Port(), 5s, "127.0.0.2"), direct2(Port(), 5s, "127.0.0.2");
  ASSERT_TRUE(direct1.Connected() && direct2.Connected());
  RawClient third(Port(), 5s, "127.0.0.2");
  // No request was sent: the close comes by itself and without a byte of reply.
  EXPECT_EQ(third.ReadUntilClose(), std::string());
  // Dropping a taken-over connection frees its client's place.
  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  // The clients first and second still hold their ends open; erasing the server's side is enough
  // to free both places.
  EXPECT_EQ(Get("127.0.0.1", a), std::pair(200, std::string("198.51.100.7")));
}

}  // namespace
}  // namespace nubo::http
