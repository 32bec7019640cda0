/*
 * Drives a Context through real request handling: a rig feeds raw messages to a client, the
 * registered handler runs with the Context under test, and the bytes written back are inspected.
 * The write tests cover flags, body encoding and the cases that are refused. The bind tests cover
 * turning a message body into a string, a JSON type or a view. Results are passed out of the
 * handlers through captured locals, so the serving call has to finish before they are checked.
 */
#include "rpc/context.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace nubo {
namespace {

using testing::ByteVec;
using testing::ClientRig;
using testing::Raw;
using testing::Request;

// The flag byte combines two things: 0x02 is carried over from the request and 0x01 is set when an
// error is written. An async request answered with an error therefore gives 0x03.
TEST(ContextWrite, AnswerCarriesMethodSeqAndFlags) {
  struct Case {
    std::uint8_t requestFlags;
    std::function<asio::awaitable<Error>(Context&)> write;
    std::uint8_t flags;
    std::string body;
  };
  const std::vector<Case> cases = {
      {HeaderFlagMaskAsync, [](Context& c) { return c.Write(0); }, 0x02, "0"},
      {0, [](Context& c) { return c.Write(0); }, 0x00, "0"},
      {0, [](Context& c) { return c.Write(Error::New("bad")); }, 0x01, "bad"},
      {HeaderFlagMaskAsync, [](Context& c) { return c.Write(Error::New("bad")); }, 0x03, "bad"},
      {0, [](Context& c) { return c.Error("oops"); }, 0x01, "oops"},
      {0, [](Context& c) { return c.Write(); }, 0x00, ""},
      {0,
       [](Context& c) {
         return c.Write(std::vector<int>{1, 2});
       },
       0x00, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ClientRig rig;
    // Starts as a real error, so the later comparison with an empty Error fails if the handler did
    // not run.
    Error result = Error::New("unset");
    rig.handler->Handle(
        "/auth", [&](Context& ctx) -> asio::awaitable<void> { result = co_await c.write(ctx); });
    rig.ServeExpecting({Request("/auth", "qzj", 5, c.requestFlags)}, 1);
    EXPECT_EQ(result, Error());
    auto answers = rig.Answers();
    ASSERT_EQ(answers.size(), 1u);
    const ByteVec& a = answers[0];
    EXPECT_EQ(a[HeaderIndexCmd], CmdResponse);
    EXPECT_EQ(a[HeaderIndexFlag], c.flags);
    EXPECT_EQ(a[HeaderIndexMethodLen], 5);
    EXPECT_EQ(a[HeaderIndexSeqBegin], 5);
    // The method follows the 16-byte header, and "/auth" takes bytes 16 to 20; the body starts
    // right after it.
    EXPECT_EQ(std::string(a.begin() + 16, a.begin() + 21), "/auth");
    EXPECT_EQ(testing::BodyOf(a), c.body);
  }
}

TEST(ContextWrite, NotifyIsNotAnswered) {
  ClientRig rig;
  std::vector<Error> results;
  rig.handler->Handle("/n", [&](Context& ctx) -> asio::awaitable<void> {
    results.push_back(co_await ctx.Write(1));
    results.push_back(co_await ctx.Error("x"));
    // Switches to the direct-write path to show that a notify is refused there as well.
    ctx.Client->IsAsync = true;
    results.push_back(co_await ctx.Write(1));
    ctx.Client->IsAsync = false;
  });
  rig.Serve({Raw(CmdNotify, 0, 2, "/n", "", 1)}, [&] { return results.size() == 3; });
  EXPECT_EQ(results, (std::vector<Error>{ErrContextResponseToNotify, ErrContextResponseToNotify,
                                         ErrContextResponseToNotify}));
  EXPECT_TRUE(rig.conn->Writes().empty());
}

TEST(ContextWrite, AsyncClientWritesDirectly) {
  ClientRig rig;
  bool written = false;
  rig.handler->Handle("/d", [&](Context& ctx) -> asio::awaitable<void> {
    ctx.Client->IsAsync = true;
    EXPECT_EQ(co_await ctx.Write("direct"), Error());
    // Written by this call, not by the send loop.
    written = rig.conn->Writes().size() == 1;
  });
  // Only one answer may come out: the direct write must not be queued a second time.
  rig.ServeExpecting({Request("/d", "", 2)}, 1);
  EXPECT_TRUE(written);
  EXPECT_EQ(testing::BodyOf(rig.Answers().at(0)), "direct");
}

TEST(ContextWrite, StoppedClientGivesClientStopped) {
  ClientRig rig;
  Error result;
  rig.handler->Handle("/s", [&](Context& ctx) -> asio::awaitable<void> {
    // Stopping before the write makes the refusal come from the client's state and not from the
    // message, which is a normal request.
    ctx.Client->Stop();
    result = co_await ctx.Write(1);
  });
  rig.Serve({Request("/s", "", 1)}, [&] { return !rig.client->Running(); });
  EXPECT_EQ(result, ErrClientStopped);
}

struct Point {
  int x = 0;
  int y = 0;
  // Boost.JSON finds this conversion by argument-dependent lookup. A missing key or a value that
  // is not an int64 throws.
  friend Point tag_invoke(boost::json::value_to_tag<Point>, const boost::json::value& v) {
    const auto& o = v.as_object();
    return Point{static_cast<int>(o.at("x").as_int64()), static_cast<int>(o.at("y").as_int64())};
  }
};

// Runs `check` in the chain of a request carrying `body` (error-flagged when asked).
void withContext(std::string_view body, bool isError, std::function<void(Context&)> check) {
  ClientRig rig;
  // Ends the serving once the check has run, and afterwards proves that its expectations were not
  // silently skipped.
  bool ran = false;
  rig.handler->Handle("/b", [&](Context& ctx) -> asio::awaitable<void> {
    check(ctx);
    ran = true;
    co_return;
  });
  rig.Serve({Request("/b", body, 1, isError ? HeaderFlagMaskError : 0)}, [&] { return ran; });
  EXPECT_TRUE(ran);
}

TEST(ContextBind, Targets) {
  withContext(R"("quoted")", false, [](Context& c) {
    std::string s;
    // A string target takes the body as it stands, without JSON parsing, so the quotes remain part
    // of the value.
    EXPECT_EQ(c.Bind(s), Error());
    EXPECT_EQ(s, R"("quoted")");
  });
  withContext("42", false, [](Context& c) {
    int n = 0;
    EXPECT_EQ(c.Bind(n), Error());
    EXPECT_EQ(n, 42);
  });
  withContext(R"({"x":1,"y":2})", false, [](Context& c) {
    Point p;
    EXPECT_EQ(c.Bind(p), Error());
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, 2);
  });
  withContext("raw", false, [](Context& c) {
    std::span<const std::uint8_t> view;
    EXPECT_EQ(c.Bind(view), Error());
    // Leaves just this lambda on failure, before the pointer comparison below.
    ASSERT_EQ(view.size(), 3u);
    // Refers into the message, no copy.
    EXPECT_EQ(view.data(), c.Message->Buffer.data() + HeadLen + 2);
    EXPECT_EQ(c.Bind(), Error());
  });
  withContext("not json", false, [](Context& c) {
    int n = 7;
    // Parsing fails here, while in the next case the JSON is valid but of the wrong type. Both
    // report an error and leave the target at 7.
    EXPECT_TRUE(c.Bind(n));
    EXPECT_EQ(n, 7);
  });
  withContext(R"("text")", false, [](Context& c) {
    int n = 7;
    EXPECT_TRUE(c.Bind(n));
    EXPECT_EQ(n, 7);
  });
}

TEST(ContextBind, ErrorFlagGivesItsText) {
  withContext("it failed", true, [](Context& c) {
    std::string s = "unchanged";
    // With the error flag set, the body is the error's text. It is returned before the target is
    // touched, and also when no target is given.
    const Error err = c.Bind(s);
    EXPECT_EQ(err.text(), "it failed");
    EXPECT_EQ(s, "unchanged");
    EXPECT_EQ(c.Bind().text(), "it failed");
  });
}

TEST(ContextMisc, NextAtEndValuesAndCancellation) {
  withContext("", false, [](Context& c) {
    // The index already counts the running element, so in a chain of one it stands at the end.
    EXPECT_EQ(c.index, 1);
    EXPECT_EQ(c.Get("k").second, false);
    EXPECT_FALSE(c.Value("k").has_value());
    EXPECT_FALSE(c.Deadline().second);
    EXPECT_EQ(c.Done(), nullptr);
    EXPECT_EQ(c.Err(), Error());
  });
  // Values given to a message travel to the context.
  auto values = std::make_shared<Values>();
  (*values)["k"] = 5;
  Context c(nullptr, nullptr, values, 0, nullptr);
  // The cast needs the exact stored type; anything but an int would throw.
  EXPECT_EQ(std::any_cast<int>(c.Value("k")), 5);
  EXPECT_TRUE(c.Get("k").second);
  asio::io_context ioc;
  bool done = false;
  // The coroutine reaches its captures through this temporary closure, so it has to complete
  // within the full expression.
  EXPECT_TRUE(testing::RunTask(ioc, [&]() -> asio::awaitable<void> {
    co_await c.Next();  // no chain: nothing to run
    done = true;
  }()));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace nubo
