/*
 * Checks the engine's counters and handler-time histograms, from single additions up to the text
 * written for Prometheus. The counters outlive each test, so the tests take a snapshot before and
 * after the work and compare the differences, not the totals. Handler times are filed under a slot
 * obtained from the method name, and that slot then indexes the snapshot's histograms. The later
 * tests run the written text through promtool and drive a whole client, comparing its counts with
 * the bytes that went in and out.
 */
#include "rpc/metrics.hpp"
#include "rpc/server.hpp"
#include "tests/support/fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace nubo {
namespace {

using namespace std::chrono_literals;
using metrics::Counter;
using testing::ByteVec;
using testing::Raw;
using testing::Request;

constexpr std::size_t requestSlot = metrics::CommandSlot(CmdRequest);
constexpr std::size_t responseSlot = metrics::CommandSlot(CmdResponse);
constexpr std::size_t notifySlot = metrics::CommandSlot(CmdNotify);
// The last slot is the shared one for commands the engine does not know.
constexpr std::size_t otherSlot = metrics::CommandSlots - 1;

TEST(Metrics, CommandSlotsNameTheEngineCommandsAndFoldTheRest) {
  struct Case {
    std::uint8_t cmd;
    std::string_view name;
  };
  // The values 4 and 255 are the first one past the known commands and the largest a byte can
  // hold; both must fold into the same name.
  for (const Case& c : {Case{CmdNone, "none"}, Case{CmdRequest, "request"},
                        Case{CmdResponse, "response"}, Case{CmdNotify, "notify"},
                        Case{4, "other"}, Case{255, "other"}}) {
    EXPECT_EQ(metrics::CommandName(metrics::CommandSlot(c.cmd)), c.name) << int(c.cmd);
  }
}

TEST(Metrics, ShardsOfEveryThreadAreSummedAlsoAfterTheThreadEnded) {
  const metrics::Snapshot before = metrics::Collect();
  constexpr int threads = 4;
  constexpr int perThread = 10000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < perThread; ++i) {
        metrics::Add(Counter::BroadcastDeliveries);
        metrics::CountReceived(CmdRequest, 20);
        // Command 200 is not an engine command, so these messages are expected in otherSlot, with
        // 3 bytes each.
        metrics::CountSent(200, 3);
      }
    });
  }
  // Joining first means that every addition has finished before the second snapshot, and that the
  // shards have been given back for the later thread.
  for (auto& w : workers) w.join();
  // A later thread takes over a shard given back and adds to it.
  std::thread([] { metrics::Add(Counter::BroadcastDeliveries, 5); }).join();

  const metrics::Snapshot after = metrics::Collect();
  // Here n is 4 * 10000 = 40000, so the test expects 40005 deliveries, 800000 bytes received and
  // 120000 bytes sent.
  constexpr std::uint64_t n = threads * perThread;
  EXPECT_EQ(after[Counter::BroadcastDeliveries] - before[Counter::BroadcastDeliveries], n + 5);
  EXPECT_EQ(after.messagesReceived[requestSlot] - before.messagesReceived[requestSlot], n);
  EXPECT_EQ(after.bytesReceived - before.bytesReceived, 20 * n);
  EXPECT_EQ(after.messagesSent[otherSlot] - before.messagesSent[otherSlot], n);
  EXPECT_EQ(after.bytesSent - before.bytesSent, 3 * n);
}

TEST(Metrics, HandlerTimesFallIntoTheirBucketsAndAreWrittenCumulatively) {
  const std::uint16_t slot = metrics::MethodSlot("/metrics-test/buckets");
  // The slot is obtained before this snapshot so that at(slot) finds it. Plain auto copies the
  // histogram out of the temporary snapshot; a reference would dangle after this statement.
  const auto before = metrics::Collect().handlers.at(slot);
  metrics::ObserveHandler(slot, 50us);
  metrics::ObserveHandler(slot, 100us);  // a bound belongs to its bucket ("le")
  metrics::ObserveHandler(slot, 2ms);
  metrics::ObserveHandler(slot, 20s);  // past the last bound: +Inf only
  const auto after = metrics::Collect().handlers.at(slot);
  EXPECT_EQ(after.buckets[0] - before.buckets[0], 2u);
  EXPECT_EQ(after.buckets[4] - before.buckets[4], 1u);  // le 0.0025
  EXPECT_EQ(after.buckets.back() - before.buckets.back(), 1u);
  EXPECT_EQ(after.count - before.count, 4u);
  // The sum keeps exact times, not bucket bounds: 50us + 100us + 2ms + 20s is 20,002,150,000 ns.
  EXPECT_EQ(after.sumNanos - before.sumNanos, 20'002'150'000u);

  // This histogram is filled by hand with separate counts per bucket, while the written lines are
  // running totals: 2 up to 0.001, 2 + 1 = 3 from 0.0025 to 10, and 3 + 1 = 4 at +Inf. The sum is
  // written in seconds, so 1,500,000,000 ns becomes 1.5.
  metrics::Snapshot::Histogram h;
  h.label = "/x";
  h.buckets[0] = 2;
  h.buckets[4] = 1;
  h.buckets.back() = 1;
  h.count = 4;
  h.sumNanos = 1'500'000'000;
  metrics::TextWriter w;
  w.Histograms("t_seconds", "Help.", "method", {h});
  const std::string& text = w.Text();
  for (const char* line : {"# TYPE t_seconds histogram\n", "t_seconds_bucket{method=\"/x\",le=\"0.0001\"} 2\n",
                           "t_seconds_bucket{method=\"/x\",le=\"0.001\"} 2\n",
                           "t_seconds_bucket{method=\"/x\",le=\"0.0025\"} 3\n",
                           "t_seconds_bucket{method=\"/x\",le=\"10\"} 3\n",
                           "t_seconds_bucket{method=\"/x\",le=\"+Inf\"} 4\n",
                           "t_seconds_sum{method=\"/x\"} 1.5\n", "t_seconds_count{method=\"/x\"} 4\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(Metrics, MethodLabelsAreEscapedAndNeverMoreThanTheSlots) {
  struct Case {
    std::string_view name;
    std::string_view label;
  };
  // A quote or backslash gets one backslash in front. A newline or a byte such as 0xff becomes a
  // hex escape whose own backslash is escaped too, so the label holds two backslashes before the
  // x.
  for (const Case& c : {Case{"/auth", "/auth"}, Case{"a\"b", "a\\\"b"}, Case{"a\\b", "a\\\\b"},
                        Case{"a\nb", "a\\\\x0ab"}, Case{"\xff", "\\\\xff"}}) {
    EXPECT_EQ(metrics::LabelValue(c.name), c.label);
  }
  EXPECT_EQ(metrics::MethodSlot(metrics::OtherMethodLabel), metrics::OtherMethod);
  const std::uint16_t slot = metrics::MethodSlot("/metrics-test/same");
  EXPECT_NE(slot, metrics::OtherMethod);
  EXPECT_EQ(metrics::MethodSlot("/metrics-test/same"), slot);
  // Registration past the capacity shares "other", so the label set stays bounded. In a child
  // process: the table is the process's own.
  EXPECT_EXIT(
      {
        std::uint16_t last = slot;
        for (std::size_t i = 0; i <= metrics::MethodSlots; ++i) {
          last = metrics::MethodSlot("/metrics-test/many/" + std::to_string(i));
        }
        const bool bounded = last == metrics::OtherMethod &&
                             metrics::Collect().handlers.size() == metrics::MethodSlots &&
                             metrics::MethodSlot("/metrics-test/same") == slot;
        std::exit(bounded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The exposition, with method names that need escaping, is what Prometheus's own checker
// accepts.
TEST(Metrics, ExpositionPassesPromtool) {
  // The shell's command -v returns non-zero when the tool is not found, and the test is then
  // skipped, not failed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed";
  }
  for (std::string_view name : {"/quote\"d", "/back\\slash", "/new\nline", "/bytes\xff\x01"}) {
    metrics::ObserveHandler(metrics::MethodSlot(name), 3ms);
  }
  metrics::TextWriter w;
  metrics::WriteEngine(w, metrics::Collect());
  w.Gauge("nubo_connections", "Engine connections in service.", 3);
  const auto path = std::filesystem::temp_directory_path() /
                    ("nubo-metrics-" + std::to_string(::getpid()) + ".txt");
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before promtool opens it.
  std::ofstream(path) << w.Text();
  // Standard error is joined to standard output because popen captures only the latter.
  const std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose waits for the command to end and returns its status, so the file must not be removed
  // before this call.
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << out << "\n" << w.Text();
  // A zero status is not enough: the output must be empty as well, and any complaint is shown in
  // the failure text.
  EXPECT_EQ(out, "") << "lint findings";
}

// A handler that answers after a short pause, so its time is not zero.
asio::awaitable<void> slowEcho(Context& c) {
  asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
  co_await t.async_wait(asio::use_awaitable);
  co_await c.Write(std::string_view("ok"));
}

TEST(Metrics, EngineCountsMessagesBytesHandlerTimesAndDroppedPushes) {
  metrics::Enable();
  testing::ClientRig rig;
  rig.handler->Handle("/metrics-test/echo", slowEcho);
  const std::uint16_t slot = metrics::MethodSlot("/metrics-test/echo");
  // Four messages go in but three answers are expected: two from the echo handler and one error
  // for the unknown method. The notify gets no answer.
  const std::vector<ByteVec> input{Request("/metrics-test/echo", "a", 1),
                                   Request("/metrics-test/echo", "b", 2),
                                   Request("/metrics-test/none", "c", 3),
                                   Raw(CmdNotify, 0, 5, "/note", "", 4)};
  std::uint64_t inBytes = 0;
  for (const auto& m : input) inBytes += m.size();

  const metrics::Snapshot before = metrics::Collect();
  rig.ServeExpecting(input, 3);
  const metrics::Snapshot after = metrics::Collect();

  const auto answers = rig.Answers();
  ASSERT_EQ(answers.size(), 3u);
  std::uint64_t outBytes = 0;
  for (const auto& m : answers) outBytes += m.size();
  EXPECT_EQ(after.messagesReceived[requestSlot] - before.messagesReceived[requestSlot], 3u);
  EXPECT_EQ(after.messagesReceived[notifySlot] - before.messagesReceived[notifySlot], 1u);
  EXPECT_EQ(after.bytesReceived - before.bytesReceived, inBytes);
  EXPECT_EQ(after.messagesSent[responseSlot] - before.messagesSent[responseSlot], 3u);
  EXPECT_EQ(after.bytesSent - before.bytesSent, outBytes);
  const auto& echo = after.handlers.at(slot);
  EXPECT_EQ(echo.count - before.handlers.at(slot).count, 2u);
  // Each of the two echo calls waits at least 2 ms, which gives the lower bound of 4,000,000 ns. A
  // timer may fire late, so no upper bound is checked.
  EXPECT_GE(echo.sumNanos - before.handlers.at(slot).sumNanos, 4'000'000u);
  // The unknown request ran the not-found chain; the unknown notify ran nothing.
  EXPECT_EQ(after.handlers[metrics::OtherMethod].count -
                before.handlers[metrics::OtherMethod].count,
            1u);

  // The first push is taken by the send loop, whose write then blocks; the second fills the
  // queue; the third is refused and counted.
  testing::ClientRig full;
  // With room for one message and writes blocked, the queue cannot drain, so the overflow does not
  // depend on timing.
  full.handler->SetSendQueueSize(1);
  full.conn->BlockWrites();
  const std::uint64_t droppedBefore = metrics::Collect()[Counter::PushesDroppedFull];
  EXPECT_TRUE(testing::RunTask(full.ioc, [&]() -> asio::awaitable<void> {
    full.client = newClientWithConn(full.conn, DefaultCodec, full.handler, nullptr);
    auto msg = newMessage(CmdNotify, "/n", std::string_view("x"), false, false, 1, nullptr,
                          nullptr);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    Error err;
    // The pause after each push lets the send loop run and take the first message. The loop ends
    // at the first error, which is why exactly one drop is counted below; ten rounds bound the
    // test if no push is refused.
    for (int i = 0; i < 10 && !err; ++i) {
      err = co_await full.client->PushMsg(msg, TimeZero);
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(err, ErrClientOverstock);
    full.client->Stop();
  }()));
  EXPECT_EQ(metrics::Collect()[Counter::PushesDroppedFull] - droppedBefore, 1u);
}

}  // namespace
}  // namespace nubo
