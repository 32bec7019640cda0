/*
 * Checks how a handler routes messages and how its setup shapes that routing. Most tests register
 * routes, middlewares or hooks, let a rig feed raw messages through a client, and then compare the
 * answers, the captured log or a trace of the steps that ran. The dispatch tests cover bad input,
 * unknown methods, responses, failing handlers and async routes. The router tests cover chain
 * order, cloning, defaults, the choice of reader and the order of coders. Handlers are configured
 * before serving starts, and the locals they capture must outlive the rig's run.
 */
#include "rpc/handler.hpp"
#include "rpc/context.hpp"
#include "rpc/util/reader.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nubo {
namespace {

using testing::B;
using testing::ByteVec;
using testing::ClientRig;
using testing::LogCapture;
using testing::Raw;
using testing::Request;

// The text is captured by value because the returned handler runs long after this call has
// returned.
HandlerFunc answer(std::string text) {
  return [text](Context& c) -> asio::awaitable<void> { co_await c.Write(text); };
}

TEST(Dispatch, NothingRegisteredAnswersNotFound) {
  LogCapture cap;
  ClientRig rig;
  // Replaces the default tag "[NUBO CLI]", so the warning below also proves that the configured
  // tag is used.
  rig.handler->SetLogTag("[NUBO SVR]");
  rig.ServeExpecting({Request("/x", "", 9)}, 1);
  auto answers = rig.Answers();
  ASSERT_EQ(answers.size(), 1u);
  // The first four bytes hold the length, lowest byte first: 0x12 is 18, which is 2 for "/x" plus
  // 16 for "method not found". The error flag is 1, and the sequence number 9 is copied from the
  // request.
  EXPECT_EQ(answers[0], ByteVec({0x12, 0,   0,   0,   0,   2,   1,   2,   9,   0,   0,   0,
                                 0,    0,   0,   0,   '/', 'x', 'm', 'e', 't', 'h', 'o', 'd',
                                 ' ',  'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'}));
  EXPECT_NE(cap.text().find(" [WRN] [NUBO SVR] OnMessage: invalid method: [/x], no handler\n"),
            std::string::npos)
      << cap.text();
}

TEST(Dispatch, RegisteredHandlerNotFoundRouteAnswersToo) {
  LogCapture cap;
  ClientRig rig;
  rig.handler->Handle("/ok", answer("fine"));
  // The unknown method comes first, so the second answer shows that a miss does not disturb the
  // messages after it.
  rig.ServeExpecting({Request("/nope", "", 3), Request("/ok", "", 4)}, 2);
  auto answers = rig.Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(testing::BodyOf(answers[0]), "method not found");
  EXPECT_EQ(answers[0][HeaderIndexFlag], HeaderFlagMaskError);
  EXPECT_EQ(testing::BodyOf(answers[1]), "fine");
  EXPECT_NE(cap.text().find("[NUBO CLI] OnMessage: invalid method: [/nope], no handler"),
            std::string::npos);
}

// A method name is the peer's text: bytes outside printable ASCII are escaped, so it cannot
// start a forged record of its own or send terminal controls.
TEST(Dispatch, NotFoundWarningEscapesTheMethod) {
  struct Case {
    std::string method;
    std::string shown;
  };
  // Escaping works byte by byte: a newline becomes the four characters \x0a, and the two UTF-8
  // bytes of an accented letter become two escapes. The backslash is printable and stays single.
  const Case cases[] = {
      {"/x\n2026/12/16 00:00:00.000 [INF] forged", "/x\\x0a2026/12/16 00:00:00.000 [INF] forged"},
      {"/\x1b[31mred\x1b[0m", "/\\x1b[31mred\\x1b[0m"},
      {"/caf\xc3\xa9\t\r", "/caf\\xc3\\xa9\\x09\\x0d"},
      {"/plain ~!\\", "/plain ~!\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    LogCapture cap;
    ClientRig rig;
    rig.ServeExpecting({Request(c.method, "", 1)}, 1);
    const std::string text = cap.text();
    // The search includes the closing bracket and the record's newline, so the whole escaped name
    // has to match, not just its start.
    EXPECT_NE(text.find("OnMessage: invalid method: [" + c.shown + "], no handler\n"),
              std::string::npos)
        << text;
    // One record, one line: every line opens with a record's time stamp.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:)"))) << line;
    }
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
}

// Each bad message is dropped with its warning, and the connection goes on: the request that
// follows it is answered.
TEST(Dispatch, DroppedMessagesWarnAndConnectionGoesOn) {
  struct Case {
    ByteVec input;
    std::string warning;
  };
  // The third argument of Raw is the announced method length, which may disagree with the bytes
  // that follow: 5 is announced for "/ab", but just 3 bytes exist. A response of length 0 gets the
  // length warning and not the session one, so the length is checked before any session lookup.
  const std::vector<Case> cases = {
      {Raw(CmdRequest, 0, 0, "", "body", 1), "OnMessage: invalid request method length 0, dropped"},
      {Raw(CmdRequest, 0, 128, std::string(128, 'm'), "", 1),
       "OnMessage: invalid request method length 128, dropped"},
      {Raw(CmdNotify, 0, 255, std::string(255, 'm'), "", 1),
       "OnMessage: invalid request method length 255, dropped"},
      {Raw(CmdRequest, 0, 5, "/ab", "", 1), "OnMessage: invalid request method length 5, dropped"},
      {Raw(CmdResponse, 0, 0, "", "", 1), "OnMessage: invalid request method length 0, dropped"},
      {Raw(CmdNone, 0, 2, "/a", "", 1), "OnMessage: invalid cmd [0]"},
      {Raw(4, 0, 2, "/a", "", 1), "OnMessage: invalid cmd [4]"},
      {Raw(255, 0, 2, "/a", "", 1), "OnMessage: invalid cmd [255]"},
      {Raw(CmdResponse, HeaderFlagMaskAsync, 2, "/a", "", 1),
       "OnMessage: async handler not exist or expired"},
      {Raw(CmdResponse, 0, 2, "/a", "", 1), "OnMessage: session not exist or expired"},
      {Raw(CmdNotify, 0, 2, "/n", "", 1), "OnMessage: invalid method: [/n], no handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    LogCapture cap;
    ClientRig rig;
    rig.handler->Handle("/ok", answer("fine"));
    // One answer is expected for two messages. The dropped message gets none, not even the notify
    // for an unknown method, where a request would be told "method not found".
    rig.ServeExpecting({c.input, Request("/ok", "", 2)}, 1);
    auto answers = rig.Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(testing::BodyOf(answers[0]), "fine");
    EXPECT_NE(cap.text().find(" [WRN] [NUBO CLI] " + c.warning + "\n"), std::string::npos)
        << cap.text();
  }
}

TEST(Dispatch, LongestMethodIsRouted) {
  // 127 is the longest length that can be registered; the dropped-message cases show 128 being
  // refused on arrival.
  const std::string method(127, 'm');
  ClientRig rig;
  rig.handler->Handle(method, answer("long"));
  rig.ServeExpecting({Request(method, "", 1)}, 1);
  ASSERT_EQ(rig.Answers().size(), 1u);
  EXPECT_EQ(testing::BodyOf(rig.Answers()[0]), "long");
}

TEST(Dispatch, SessionMissHookRunsBeforeWarning) {
  LogCapture cap;
  ClientRig rig;
  std::vector<std::string> logAtHook;
  // Takes a copy of the log at the time of each call, which lets the order of hook and warning be
  // checked afterwards.
  rig.handler->HandleSessionMiss([&](const ClientPtr&, const MessagePtr& m) {
    logAtHook.push_back(cap.text());
    EXPECT_EQ(m->Seq(), 7u);
  });
  rig.Serve(
      {Raw(CmdResponse, HeaderFlagMaskAsync, 2, "/a", "", 7), Raw(CmdResponse, 0, 2, "/a", "", 7)},
      [&] { return logAtHook.size() == 2; });
  ASSERT_EQ(logAtHook.size(), 2u);
  // At the first hook call the async warning is not yet there. At the second it is, while the
  // session warning is still to come.
  EXPECT_EQ(logAtHook[0].find("async handler not exist"), std::string::npos);
  EXPECT_NE(logAtHook[1].find("async handler not exist"), std::string::npos);
  EXPECT_EQ(logAtHook[1].find("session not exist"), std::string::npos);
  EXPECT_NE(cap.text().find("session not exist or expired"), std::string::npos);
}

TEST(Dispatch, ResponsesReachWaitingCallsAndAsyncHandlers) {
  ClientRig rig;
  std::string asyncBody;
  MessagePtr sessionMsg;
  rig.Serve({}, [&] { return true; });  // starts and stops a client; now drive OnMessage.
  // The queue has room for one message, so the response can be left in it before anyone receives.
  // The copy put in the map shares the same queue through its pointer.
  auto session = rpcSession{5, std::make_shared<SendQueue>(rig.ioc, 1)};
  rig.client->sessionMap.emplace(5, session);
  // Keyed by sequence number: the async response with 6 must find this callback, and the plain one
  // with 5 must find the session.
  rig.client->asyncHandlerMap.emplace(6, [&](Context& c) -> asio::awaitable<void> {
    EXPECT_EQ(c.Bind(asyncBody), Error());
    co_return;
  });
  auto msgOf = [](const ByteVec& b) {
    auto m = detail::plainMessage(b.size(), nullptr);
    std::copy(b.begin(), b.end(), m->Buffer.begin());
    return MessagePtr(m);
  };
  EXPECT_TRUE(testing::RunTask(rig.ioc, [&]() -> asio::awaitable<void> {
    co_await rig.handler->OnMessage(rig.client,
                                    msgOf(Raw(CmdResponse, HeaderFlagMaskAsync, 2, "/a", "cb", 6)));
    co_await rig.handler->OnMessage(rig.client, msgOf(Raw(CmdResponse, 0, 2, "/a", "ss", 5)));
    // Receiving starts after OnMessage has returned, and as_tuple hands a channel error back as a
    // value instead of throwing it.
    auto [ec, m] = co_await session.done->async_receive(asio::as_tuple(asio::use_awaitable));
    sessionMsg = m;
  }()));
  EXPECT_EQ(asyncBody, "cb");
  // An async callback is used once: its entry is gone after the response has been delivered.
  EXPECT_TRUE(rig.client->asyncHandlerMap.empty());
  ASSERT_NE(sessionMsg, nullptr);
  EXPECT_EQ(sessionMsg->Seq(), 5u);
  // The waiting call stays in the table.
  EXPECT_TRUE(rig.client->getSession(5).has_value());
}

TEST(Dispatch, FailingHandlerIsLoggedAndNextMessageDispatched) {
  LogCapture cap;
  ClientRig rig;
  rig.handler->Handle("/boom", [](Context&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine, so the exception is raised when the
    // handler is awaited and not when it is called.
    co_return;
  });
  rig.handler->Handle("/ok", answer("fine"));
  // Just one answer is awaited, because the failing request is logged and gets no answer.
  rig.ServeExpecting({Request("/boom", "", 1), Request("/ok", "", 2)}, 1);
  ASSERT_EQ(rig.Answers().size(), 1u);
  EXPECT_NE(cap.text().find(" [ERR] runtime error: boom\ntraceback:\n"), std::string::npos)
      << cap.text();
}

TEST(Dispatch, AsyncRouteRunsInATaskOfItsOwn) {
  ClientRig rig;
  bool released = false;
  // The async chain waits for the next message's handler; run in the receive task, it would
  // hold that message back for ever.
  rig.handler->Handle(
      "/slow",
      [&](Context& c) -> asio::awaitable<void> {
        co_await testing::WaitFor([&] { return released; });
        co_await c.Write("slow");
      },
      true);
  rig.handler->Handle("/release", [&](Context& c) -> asio::awaitable<void> {
    released = true;
    co_await c.Write("released");
  });
  rig.ServeExpecting({Request("/slow", "", 1), Request("/release", "", 2)}, 2);
  auto answers = rig.Answers();
  ASSERT_EQ(answers.size(), 2u);
  // The later request is answered first, since the slow handler waits for the flag that the
  // release handler sets.
  EXPECT_EQ(testing::BodyOf(answers[0]), "released");
  EXPECT_EQ(testing::BodyOf(answers[1]), "slow");
}

// A route is async when its first option is `true`, or with no boolean first option when the
// handler's AsyncResponse is set. An async chain lets the receive loop read on meanwhile.
TEST(Dispatch, AsyncFlagFromFirstOptionOrHandlerDefault) {
  struct Case {
    bool asyncResponse;
    std::function<void(Handler&, HandlerFunc)> add;
    bool async;
  };
  // Only the first option counts, and only if it is a real boolean. The string "true" and the
  // number 42 fall back to the handler's default, so the third case stays synchronous although a
  // true follows the string.
  const std::vector<Case> cases = {
      {false, [](Handler& h, HandlerFunc f) { h.Handle("/r", f); }, false},
      {false, [](Handler& h, HandlerFunc f) { h.Handle("/r", f, true); }, true},
      {false, [](Handler& h, HandlerFunc f) { h.Handle("/r", f, "true", true); }, false},
      {true, [](Handler& h, HandlerFunc f) { h.Handle("/r", f); }, true},
      {true, [](Handler& h, HandlerFunc f) { h.Handle("/r", f, 42); }, true},
      {true, [](Handler& h, HandlerFunc f) { h.Handle("/r", f, false); }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ClientRig rig;
    rig.handler->SetAsyncResponse(cases[i].asyncResponse);
    // Empty until the handler has finished waiting, which keeps "did not run" apart from "saw no
    // further read".
    std::optional<bool> readOn;
    cases[i].add(*rig.handler, [&](Context&) -> asio::awaitable<void> {
      const int reads = rig.conn->ReadCalls();
      // An async route gets a long limit, since the read will come and ends the wait early. A
      // synchronous one holds up the receive loop, so its wait has to run out, and 200 ms keeps
      // that short.
      readOn = co_await testing::WaitFor([&] { return rig.conn->ReadCalls() > reads; },
                                         std::chrono::milliseconds(cases[i].async ? 10000 : 200));
    });
    rig.Serve({Request("/r", "", 1)}, [&] { return readOn.has_value(); });
    EXPECT_EQ(readOn, cases[i].async);
  }
}

// Records the order in which chain elements run.
struct Trace {
  std::vector<std::string> steps;
  HandlerFunc step(std::string name) {
    // The step keeps a pointer to this Trace, so the Trace must outlive the handlers that hold it
    // and must not be moved.
    return [this, name](Context&) -> asio::awaitable<void> {
      steps.push_back(name);
      co_return;
    };
  }
};

// Sends a single message through `h` and returns the steps it ran. The trace is cleared first, so
// one Trace can serve several runs. The wait watches the trace and not the answers, because the
// steps write none and a notify would get none. The caller's handler can be used again, as the rig
// only shares it.
std::vector<std::string> runMethod(std::shared_ptr<Handler> h, Trace& trace, std::uint8_t cmd,
                                   const std::string& method) {
  trace.steps.clear();
  ClientRig rig;
  rig.handler = std::move(h);
  rig.Serve({Raw(cmd, 0, static_cast<std::uint8_t>(method.size()), method, "", 1)},
            [&] { return !trace.steps.empty(); });
  return trace.steps;
}

TEST(Router, ChainOrderFollowsRegistrationOrder) {
  LogCapture cap;
  Trace t;
  auto h = NewHandler();
  h->Use(t.step("A"));
  h->Handle("x", t.step("F"));
  // A middleware is appended to the chains that already exist and is also put into those
  // registered later. So "x" runs A, F, B, while "y" runs A, B, G.
  h->Use(t.step("B"));
  h->Handle("y", t.step("G"));
  using V = std::vector<std::string>;
  EXPECT_EQ(runMethod(h, t, CmdRequest, "x"), (V{"A", "F", "B"}));
  EXPECT_EQ(runMethod(h, t, CmdNotify, "y"), (V{"A", "B", "G"}));
  // An unknown method still passes through the middlewares; the not-found element at the end
  // leaves no trace step.
  EXPECT_EQ(runMethod(h, t, CmdRequest, "zz"), (V{"A", "B"}));
}

TEST(Router, NextInsideMiddlewareRunsTheRestOnce) {
  Trace t;
  auto h = NewHandler();
  h->Use([&](Context& c) -> asio::awaitable<void> {
    t.steps.push_back("A-in");
    // Runs the rest of the chain, F and B, before returning. The dispatcher must then find nothing
    // left, or F and B would appear twice.
    co_await c.Next();
    t.steps.push_back("A-out");
    co_await c.Next();  // nothing left
  });
  h->Handle("x", t.step("F"));
  h->Use(t.step("B"));
  EXPECT_EQ(runMethod(h, t, CmdRequest, "x"),
            (std::vector<std::string>{"A-in", "F", "B", "A-out"}));
}

TEST(Router, HandleNotFoundReplacesTheAnswer) {
  LogCapture cap;
  Trace t;
  auto h = NewHandler();
  h->Use(t.step("A"));
  h->Handle("x", t.step("F"));
  h->Use(t.step("B"));
  h->HandleNotFound(t.step("first"));
  // A second registration replaces the first, so "first" must not show up among the steps.
  h->HandleNotFound(t.step("NF"));
  ClientRig rig;
  rig.handler = h;
  rig.Serve({Request("/none", "", 1)}, [&] { return t.steps.size() == 3; });
  // The callback takes the not-found element's place, behind the middlewares of now.
  EXPECT_EQ(t.steps, (std::vector<std::string>{"A", "B", "NF"}));
  // The replacement writes nothing, so the peer gets no answer, yet the warning is still logged.
  EXPECT_TRUE(rig.Answers().empty());
  EXPECT_NE(cap.text().find("invalid method: [/none], no handler"), std::string::npos);
}

TEST(Router, SetupErrors) {
  auto h = NewHandler();
  auto f = [](Context&) -> asio::awaitable<void> { co_return; };
  // Turns a registration into its SetupError text, with "" standing for success. Other exceptions
  // pass through and fail the test.
  auto message = [&](auto&& register_) -> std::string {
    try {
      register_();
    } catch (const SetupError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message([&] { h->Handle("", f); }),
            "empty('') method is reserved for [method not found], should use HandleNotFound to "
            "register '' handler");
  EXPECT_EQ(message([&] { h->Handle(std::string(128, 'm'), f); }),
            "invalid method length 128(> MaxMethodLen 127)");
  EXPECT_EQ(message([&] { h->Handle(std::string(127, 'm'), f); }), "");
  // The same method is registered twice: the first call succeeds and the second is refused,
  // whereas HandleNotFound may be repeated.
  EXPECT_EQ(message([&] { h->Handle("/a", f); }), "");
  EXPECT_EQ(message([&] { h->Handle("/a", f); }), "handler exist for method /a ");
  EXPECT_EQ(message([&] { h->HandleNotFound(f); }), "");
  EXPECT_EQ(message([&] { h->HandleNotFound(f); }), "");
}

TEST(Router, CloneIsIndependent) {
  Trace t;
  auto src = NewHandler();
  src->Handle("x", t.step("F"));
  // Cloned before the middleware is added, so this copy keeps the chain F, while the later clone
  // starts with F, A.
  auto before = src->Clone();
  src->Use(t.step("A"));
  auto after = src->Clone();
  using V = std::vector<std::string>;
  EXPECT_EQ(runMethod(before, t, CmdRequest, "x"), (V{"F"}));
  EXPECT_EQ(runMethod(after, t, CmdRequest, "x"), (V{"F", "A"}));

  after->Handle("y", t.step("G"));
  after->SetLogTag("[OTHER]");
  after->SetSendQueueSize(3);
  after->Use(t.step("B"));
  // Changes made to the clone must not reach back: the source keeps its chain, its log tag and its
  // queue size.
  EXPECT_EQ(runMethod(src, t, CmdRequest, "x"), (V{"F", "A"}));
  EXPECT_EQ(runMethod(after, t, CmdRequest, "x"), (V{"F", "A", "B"}));
  EXPECT_EQ(src->LogTag(), "[NUBO CLI]");
  EXPECT_EQ(src->SendQueueSize(), 4096);
  // This would throw for a duplicate method if the clone's own "y" had been entered in a shared
  // route table.
  EXPECT_NO_THROW(src->Handle("y", t.step("G")));

  int srcHooks = 0;
  int cloneHooks = 0;
  src->HandleConnected([&](const ClientPtr&) { ++srcHooks; });
  // The clone takes the source's hook with it, and a hook added later stays its own. Calling the
  // source raises the counts to 1 and 0, calling the clone to 2 and 1.
  auto clone = src->Clone();
  clone->HandleConnected([&](const ClientPtr&) { ++cloneHooks; });
  src->OnConnected(nullptr);
  EXPECT_EQ(srcHooks, 1);
  EXPECT_EQ(cloneHooks, 0);
  clone->OnConnected(nullptr);
  EXPECT_EQ(srcHooks, 2);
  EXPECT_EQ(cloneHooks, 1);

  // A clone of a handler without routes still answers "method not found".
  ClientRig rig;
  rig.handler = NewHandler()->Clone();
  rig.ServeExpecting({Request("/q", "", 1)}, 1);
  ASSERT_EQ(rig.Answers().size(), 1u);
  EXPECT_EQ(testing::BodyOf(rig.Answers()[0]), "method not found");
}

TEST(Router, DefaultsAndHookOrder) {
  auto h = NewHandler();
  EXPECT_EQ(h->LogTag(), "[NUBO CLI]");
  EXPECT_TRUE(h->BatchRecv());
  EXPECT_TRUE(h->BatchSend());
  EXPECT_FALSE(h->AsyncResponse());
  EXPECT_EQ(h->RecvBufferSize(), 8192);
  EXPECT_EQ(h->SendQueueSize(), 4096);
  EXPECT_TRUE(h->Coders().empty());
  auto buf = h->GetBuffer(32);
  ASSERT_EQ(buf.size, 32u);
  // The buffer must come zeroed, so all 32 bytes are counted as 0.
  EXPECT_EQ(std::count(buf.data.get(), buf.data.get() + 32, 0), 32);

  std::vector<int> order;
  h->HandleConnected([&](const ClientPtr&) { order.push_back(1); });
  // A null hook is ignored: it neither clears the hooks already added nor gets called.
  h->HandleConnected(nullptr);
  h->HandleConnected([&](const ClientPtr&) { order.push_back(2); });
  h->OnConnected(nullptr);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Null coders and middlewares are skipped in the same way.
  h->UseCoder(nullptr);
  h->Use(nullptr);
  EXPECT_TRUE(h->Coders().empty());
}

// The buffer size of the reader `h` puts over a connection, seen from the connection: reading
// one byte takes a whole buffer from it, and the rest stays buffered.
std::size_t wrapperBufferSize(const Handler& h) {
  asio::io_context ioc;
  auto conn = std::make_shared<testing::MemConn>(ioc.get_executor());
  // Must be more than any buffer size measured here; otherwise the result would be the amount fed
  // and not the size of the buffer.
  conn->Feed(ByteVec(1000, 'x'));
  auto r = std::dynamic_pointer_cast<util::BufferedReader>(h.WrapReader(conn));
  // Zero stands for "no buffered reader" or a failed first read; a real size is at least 1.
  if (!r) return 0;
  std::array<std::uint8_t, 1> b{};
  auto read = asio::co_spawn(ioc, r->Read(b), asio::use_future);
  ioc.run();
  if (read.get().first != 1) return 0;
  // Counts the byte already read. For a buffer of 100 the loop then takes the other 99 and stops
  // when nothing is buffered.
  std::size_t size = 1;
  while (r->TryReadFull(b)) ++size;
  return size;
}

TEST(Router, ReaderWrapperChoices) {
  asio::io_context ioc;
  auto conn = std::make_shared<testing::MemConn>(ioc.get_executor());
  auto h = NewHandler();
  // A size of 4 comes out as 16, the smallest buffer the reader uses, while 100 is kept as it is.
  h->SetRecvBufferSize(4);
  ASSERT_NE(std::dynamic_pointer_cast<util::BufferedReader>(h->WrapReader(conn)), nullptr);
  EXPECT_EQ(wrapperBufferSize(*h), 16u);
  h->SetRecvBufferSize(100);
  EXPECT_EQ(wrapperBufferSize(*h), 100u);
  // With no wrapper set, the client reads from the connection itself.
  h->SetReaderWrapper(nullptr);
  EXPECT_EQ(h->WrapReader(conn), conn);

  // A connection that buffers its input itself is read from that buffer, not through another.
  struct BufferingConn : testing::MemConn {
    using MemConn::MemConn;
    bool BuffersInput() const noexcept override { return true; }
  };
  auto buffering = std::make_shared<BufferingConn>(ioc.get_executor());
  EXPECT_EQ(NewHandler()->WrapReader(buffering), buffering);
}

// Tags a message by rewriting its method's first byte, so the order of coders shows.
class TagCoder : public MessageCoder {
 public:
  TagCoder(char tag, std::string& log) : tag_(tag), log_(log) {}
  MessagePtr Decode(const ClientPtr&, MessagePtr m) override {
    // The std::string is needed: adding a char to a bare literal would move the pointer instead of
    // joining text.
    log_ += std::string("d") + tag_;
    return m;
  }
  MessagePtr Encode(const ClientPtr&, MessagePtr m) override {
    log_ += std::string("e") + tag_;
    return m;
  }

 private:
  char tag_;
  std::string& log_;
};

TEST(Router, CodersDecodeLastFirstAndEncodeInOrder) {
  // Declared before the rig, because the coders hold a reference to it and the rig's handler keeps
  // them alive.
  std::string log;
  ClientRig rig;
  rig.handler->UseCoder(std::make_shared<TagCoder>('1', log));
  rig.handler->UseCoder(std::make_shared<TagCoder>('2', log));
  rig.handler->Handle("/x", answer("ok"));
  rig.ServeExpecting({Request("/x", "", 1)}, 1);
  // The request is decoded by coder 2 and then 1, and the answer is encoded by 1 and then 2. The
  // coder added last is therefore the one nearest the connection in both directions.
  EXPECT_EQ(log, "d2d1e1e2");
}

}  // namespace
}  // namespace nubo
