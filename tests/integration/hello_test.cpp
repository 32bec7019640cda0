// The ten-line node of the README: it serves its method with the settings of nubo-server, and
// the README shows its source as it is.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace nubo::testing {
namespace {

// Runs the example node as a process and checks its answers, its handling of settings and its exit
// on a bad one, then compares its source with the README. The process tests go through hello(),
// which points the shared server launcher at the example's binary. Files are read in binary mode,
// so the comparison is byte for byte.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ServerProcess::Options hello(std::vector<std::string> args) {
  ServerProcess::Options o;
  o.binary = NUBO_HELLO_BINARY;
  o.args = std::move(args);
  return o;
}

TEST(Hello, AnswersItsMethodAndNotFoundForOthers) {
  ServerProcess server(hello({}));
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
  WsClient ws;
  ASSERT_TRUE(ws.Open());
  // Three messages travel in one WebSocket message, so the node must split them itself and answer
  // in order.
  ASSERT_TRUE(ws.SendBinary(EngineMessage(1, 0, "/hello", "nubo", 1) +
                            EngineMessage(1, 0, "/hello", "", 2) +
                            EngineMessage(1, 0, "/nothing", "", 3)));
  const struct {
    std::uint64_t seq;
    std::uint8_t flags;
    const char* body;
  } want[] = {{1, 0, "hello, nubo"}, {2, 0, "hello, world"}, {3, 1, "method not found"}};
  // The low flag bit marks an error; an empty body is greeted as "world".
  for (const auto& w : want) {
    const auto m = ws.ReadEngineMessage();
    ASSERT_TRUE(m) << w.seq;
    EXPECT_EQ(m->seq, w.seq);
    EXPECT_EQ(m->flags & 1, w.flags) << m->body;
    EXPECT_EQ(m->body, w.body);
  }
}

TEST(Hello, TakesTheServersSettings) {
  // --production's message cap and an explicit one both reach the node's transport.
  for (const auto& args : {std::vector<std::string>{"--max-message", "64"},
                           std::vector<std::string>{"--production", "--max-message", "64"}}) {
    ServerProcess server(hello(args));
    ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();
    WsClient ws;
    ASSERT_TRUE(ws.Open());
    // The 100-byte body alone exceeds the cap of 64, so no answer comes and the connection closes
    // with 1009, message too big.
    ASSERT_TRUE(ws.SendBinary(EngineMessage(1, 0, "/hello", std::string(100, 'x'), 1)));
    EXPECT_FALSE(ws.ReadEngineMessage());
    EXPECT_EQ(ws.CloseCode(), 1009);
  }
  // A bad setting ends the process with status 2, so this waits for exit rather than readiness.
  ServerProcess bad(hello({"--ping-interval", "5"}));
  EXPECT_EQ(bad.WaitExit(), 2);
  EXPECT_NE(bad.Stderr().find("nubo-hello: --ping-interval \"5\": a duration needs a unit"),
            std::string::npos)
      << bad.Stderr();
}

TEST(Hello, TheReadmeShowsItsSource) {
  const std::string readme = readFile(NUBO_SOURCE_DIR "/README.md");
  const std::string open = "```cpp\n";
  // The first C++ block in the README is the one compared; another placed before it would fail
  // this test.
  const auto start = readme.find(open);
  ASSERT_NE(start, std::string::npos) << "no C++ example in the README";
  // The search starts past the opening fence, which would otherwise match itself.
  const auto end = readme.find("```", start + open.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(readme.substr(start + open.size(), end - start - open.size()),
            readFile(NUBO_SOURCE_DIR "/examples/hello/main.cpp"));
}

}  // namespace
}  // namespace nubo::testing
