// The server's settings against the real binary: refused values, help, and the settings the
// start-up wires itself (listen address, web root, log level, allowed hosts and origins).
#include "tests/support/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nubo::testing {
namespace {

// Starts nubo-server with chosen arguments and environment variables and checks what start-up
// makes of them. Tests of refused values, help and version wait for the process to exit and read
// its output; the others wait until it is ready and then send it page requests and WebSocket
// handshakes. Servers that listen here use port 8888, so a test that needs two of them in turn
// ends the first with a block scope.
ServerProcess::Options withArgs(std::vector<std::string> args, std::vector<std::string> env = {}) {
  ServerProcess::Options o;
  o.args = std::move(args);
  o.env = std::move(env);
  return o;
}

TEST(ServerSettings, BadValueEndsStartUpWithOneLineAndStatus2) {
  // A duration without a unit, a negative size from the environment and an address without a port:
  // flags and variables are refused alike.
  for (const auto& opts :
       {withArgs({"--idle-timeout", "30"}), withArgs({}, {"NUBO_MAX_UNSENT=-1KiB"}),
        withArgs({"--listen", "localhost"})}) {
    ServerProcess server(opts);
    const auto status = server.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    const std::string err = server.Stderr();
    EXPECT_TRUE(err.starts_with("nubo-server: ")) << err;
    // The first newline is also the last character, so there is exactly one line. Empty output
    // would pass here, as npos equals 0 - 1, but it fails the check above.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(server.Stdout(), "");
  }
}

TEST(ServerSettings, HelpExitsZero) {
  ServerProcess server(withArgs({"--help"}));
  ASSERT_EQ(server.WaitExit(), 0);
  EXPECT_NE(server.Stdout().find("--shutdown-grace"), std::string::npos);
  EXPECT_EQ(server.Stderr(), "");
}

TEST(ServerSettings, ExplicitListenAddressAndWebRoot) {
  // The working directory has the default files; the web root has its own.
  const auto root =
      std::filesystem::temp_directory_path() / ("nubo-webroot-" + std::to_string(::getpid()));
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  std::filesystem::create_directories(root);
  std::ofstream(root / "test_nubo.html") << "page from the web root";
  std::ofstream(root / "nubo.js") << "script from the web root";
  {
    ServerProcess server(withArgs({"--listen", "127.0.0.1:8888", "--web-root", root.string()}));
    ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
    const auto page = Exchange(GetRequest("/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "page from the web root");
    const auto script = Exchange(GetRequest("/nubo.js"));
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "script from the web root");
    EXPECT_TRUE(server.WaitStdout("[NUBO SVR] Running On: \"127.0.0.1:8888\""));
  }
  // The block above has destroyed the server by now, so its web root isn't removed while in use.
  std::filesystem::remove_all(root);
}

TEST(ServerSettings, LogLevelQuietsTheEngine) {
  ServerProcess server(withArgs({"--log-level", "warn"}));
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  {
    WsClient ws;
    ASSERT_TRUE(ws.Open());
    // A request for an unknown method: its answer comes after the "Connected" record would
    // have been written.
    ASSERT_TRUE(ws.SendBinary(EngineMessage(1, 0, "/nothing", "", 1)));
    ASSERT_TRUE(ws.ReadEngineMessage());
  }
  const auto page = Exchange(GetRequest("/"));
  ASSERT_TRUE(page);
  // The url: line is no log record and appears at any level. Waiting for it also makes sure the
  // output has been collected up to this point before "[INF]" is searched for.
  EXPECT_TRUE(server.WaitStdout("url: /"));
  EXPECT_EQ(server.Stdout().find("[INF]"), std::string::npos) << server.Stdout();
}

// Written out by hand so that Host and Origin can be set independently of the address connected
// to.
std::string upgradeRequest(std::string_view host, std::string_view origin) {
  return fmt::format(
      "GET /ws HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: {}\r\n\r\n",
      host, origin);
}

// Gives 0 when sending fails or no reply comes, which matches no expected status. 101 means the
// upgrade was accepted; the connection is dropped on return.
int upgradeStatus(std::string_view host, std::string_view origin) {
  RawClient client;
  if (!client.Send(upgradeRequest(host, origin))) return 0;
  const auto res = client.ReadResponse();
  return res ? res->status : 0;
}

int pageStatus(std::string_view host) {
  const auto res = Exchange(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host));
  return res ? res->status : 0;
}

TEST(ServerSettings, JSONLogFormatAndVersion) {
  ServerProcess server(withArgs({"--log-format", "json"}));
  ASSERT_TRUE(server.WaitReady()) << server.Stderr();
  ASSERT_TRUE(Exchange(GetRequest("/?a")));
  ASSERT_TRUE(server.WaitStdout("url: /?a\n"));
  // The engine's records are JSON objects; the url: lines are not records and stay as they are.
  const auto records = LinesWithPrefix(server.Stdout(), "{");
  ASSERT_FALSE(records.empty()) << server.Stdout();
  EXPECT_TRUE(records[0].starts_with("{\"time\":\"")) << records[0];
  // The message's own quotes must arrive escaped, or the line would not be valid JSON.
  EXPECT_NE(records[0].find(
                "\",\"level\":\"info\",\"msg\":\"[NUBO SVR] Running On: \\\"127.0.0.1:8888\\\"\"}"),
            std::string::npos)
      << records[0];
  EXPECT_EQ(LinesWithPrefix(server.Stdout(), "url: /?a").size(), 1u);

  ServerProcess::Options asked = withArgs({"--version"});
  // The first server of this test still holds the port at this point.
  asked.waitPortFree = false;  // it prints and exits without listening
  ServerProcess version(asked);
  EXPECT_EQ(version.WaitExit(), 0);
  EXPECT_TRUE(version.Stdout().starts_with("nubo-server ")) << version.Stdout();
}

TEST(ServerSettings, AllowedHostsAndOriginsAddToTheDefaults) {
  {
    // The baseline: with default settings the host and the origin added below are both refused, so
    // their later acceptance comes from the settings.
    ServerProcess server;
    ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
    EXPECT_EQ(pageStatus("app.example:8888"), 403);
    EXPECT_EQ(upgradeStatus("localhost:8888", "https://app.example"), 403);
    EXPECT_EQ(upgradeStatus("localhost:8888", "http://localhost:8888"), 101);
  }
  ServerProcess server(
      withArgs({"--allowed-hosts", "app.example"}, {"NUBO_ALLOWED_ORIGINS=https://app.example"}));
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  EXPECT_EQ(pageStatus("app.example:8888"), 200);
  // Naming a host adds to the list and doesn't replace it: localhost still passes.
  EXPECT_EQ(pageStatus("localhost:8888"), 200);
  EXPECT_EQ(pageStatus("other.example:8888"), 403);
  // This origin is not the listed one, which is https and has no port; it passes because it
  // matches the request's own allowed host.
  EXPECT_EQ(upgradeStatus("app.example:8888", "http://app.example:8888"), 101);
  EXPECT_EQ(upgradeStatus("localhost:8888", "https://app.example"), 101);
  EXPECT_EQ(upgradeStatus("localhost:8888", "https://other.example"), 403);
}

}  // namespace
}  // namespace nubo::testing
