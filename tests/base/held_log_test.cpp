// Records held by an event loop's thread for the end of its turn: written whole, in the order
// they were made across threads, and never lost on the ways a process ends.
#include "base/log.hpp"
#include "base/run_guarded.hpp"
#include "tests/support/capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nubo {
namespace {

using testing::LogCapture;
namespace asio = boost::asio;

// The messages of the records in `text`, in order (the time and level cut off).
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text.substr(pos, nl - pos);
    const std::size_t tag = line.find("] ");
    out.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
  }
  return out;
}

// Runs `turn` as one handler of a guarded loop on a thread of its own, then stops the loop.
void runOneTurn(std::function<void()> turn) {
  asio::io_context loop(1);
  asio::post(loop, std::move(turn));
  std::thread t([&loop] { util::RunGuarded(loop); });
  t.join();
}

TEST(HeldLog, ALoopTurnsRecordsAreWrittenTogetherAfterTheTurnInOrder) {
  LogCapture cap;
  std::string seenDuringTurn = "unset";
  runOneTurn([&] {
    log::Info("one");
    log::Warn("two {}", 2);
    log::WriteAll(log::Output, "url: /three\n");
    seenDuringTurn = cap.text();
  });
  EXPECT_EQ(seenDuringTurn, "");
  EXPECT_EQ(messages(cap.text()), (std::vector<std::string>{"one", "two 2", "url: /three"}));
}

TEST(HeldLog, RecordsKeepTheirOrderAcrossThreadsAndOutputs) {
  LogCapture cap;
  int other[2];
  ASSERT_EQ(::pipe(other), 0);
  std::string otherSeen;
  runOneTurn([&] {
    log::Info("held on the loop");
    // Another thread that does not hold records writes after what the loop holds.
    std::thread([] { log::Info("written at once elsewhere"); }).join();
    log::Info("held again");
    // A line to another descriptor (standard error, say) also goes after what is held.
    log::WriteAll(other[1], "to another output\n");
    otherSeen = cap.text();
  });
  ::close(other[1]);
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::read(other[0], buf, sizeof buf))),
            "to another output\n");
  ::close(other[0]);
  EXPECT_EQ(messages(otherSeen), (std::vector<std::string>{"held on the loop",
                                                           "written at once elsewhere",
                                                           "held again"}));
  EXPECT_EQ(messages(cap.text()), messages(otherSeen));
}

TEST(HeldLog, LongTurnsAndLongRecordsComeOutWholeAndComplete) {
  LogCapture cap;
  std::vector<std::string> made;
  runOneTurn([&] {
    // More than the buffer holds in one turn, with records past one atomic pipe write among
    // short ones.
    for (int i = 0; i < 3000; ++i) {
      const std::size_t width = i % 500 == 7 ? 9000 : static_cast<std::size_t>(i % 97);
      made.push_back(std::to_string(i) + std::string(width, 'x'));
      log::Info("{}", made.back());
    }
  });
  EXPECT_EQ(messages(cap.text()), made);
}

// Each way a process ends while a loop holds a record; the record must reach the output.
TEST(HeldLog, ARecordHeldWhenTheProcessEndsIsWritten) {
  struct Case {
    const char* name;
    void (*end)();
  };
  const std::vector<Case> cases = {
      {"exit", [] { std::exit(3); }},
      {"flush then _exit", [] {
         log::Flush();
         ::_exit(3);
       }},
      {"terminate", [] { std::terminate(); }},
      {"abort", [] { std::abort(); }},
      {"sent SIGSEGV", [] { ::raise(SIGSEGV); }},
      {"memory fault", [] {
         volatile int* wild = reinterpret_cast<int*>(static_cast<std::uintptr_t>(8));
         *wild = 1;
       }},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      runOneTurn([&c] {
        log::Info("last words");
        c.end();
      });
      ::_exit(0);  // not reached: every case ends the process inside the turn
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    EXPECT_EQ(messages(cap.text()), std::vector<std::string>{"last words"}) << c.name;
  }
}

}  // namespace
}  // namespace nubo
