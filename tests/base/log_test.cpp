/*
 * Each test captures what the logger writes, triggers records directly or through the guard
 * functions, and compares the captured text. The level, the layout and the time format are checked
 * on plain records, while the guard tests check how a caught exception becomes a record with a
 * trace. The tests share `log::DefaultLogger` and `log::TimeFormat`, so a changed time format has
 * to be put back before the test ends.
 */
#include "base/log.hpp"
#include "base/guard.hpp"
#include "tests/support/capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <vector>

namespace nubo {
namespace {

using testing::LogCapture;
namespace asio = boost::asio;

// One record per call at each threshold, for every level.
TEST(Logger, LevelFiltersRecords) {
  struct Case {
    int level;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {log::LevelAll, {"[DBG] d", "[INF] i", "[WRN] w", "[ERR] e"}},
      {log::LevelDebug, {"[DBG] d", "[INF] i", "[WRN] w", "[ERR] e"}},
      {log::LevelInfo, {"[INF] i", "[WRN] w", "[ERR] e"}},
      {log::LevelWarn, {"[WRN] w", "[ERR] e"}},
      {log::LevelError, {"[ERR] e"}},
      {log::LevelNone, {}},
  };
  for (const auto& c : cases) {
    LogCapture cap(c.level);
    log::Debug("d");
    log::Info("i");
    log::Warn("w");
    log::Error("e");
    std::string expected;
    const std::string out = cap.text();
    std::vector<std::string> lines;
    // Only text that ends in a newline becomes a line, so a record without its newline shows up
    // below as a wrong count.
    for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      lines.push_back(out.substr(pos, nl - pos));
    }
    // This has to stop the test, because the loop below indexes `c.written` by the number of lines
    // found.
    ASSERT_EQ(lines.size(), c.written.size()) << "level " << c.level << ": " << out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The default time, such as "2024/01/02 03:04:05.678", takes 23 characters: 10 for the date,
      // a space, and 12 for the time. What is left starts at the space before the level tag.
      EXPECT_EQ(lines[i].substr(23), " " + c.written[i]) << "level " << c.level;
    }
  }
}

TEST(Logger, RecordLayout) {
  LogCapture cap;
  log::Info("{}\t{}\tConnected", "[NUBO SVR]", 42);
  const std::regex layout(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INF\] \[NUBO SVR\]\t42\tConnected\n)");
  EXPECT_TRUE(std::regex_match(cap.text(), layout)) << cap.text();
}

// One JSON object per record, whatever bytes the message holds.
TEST(Logger, JSONRecords) {
  LogCapture cap(log::LevelInfo, log::Format::JSON);
  // The 36 bytes combine characters that JSON must escape (tab, quotes, backslash, escape,
  // newline) with 0xFF, which is not valid UTF-8.
  const std::string text = std::string("[NUBO SVR]\t1.2.3.4:5\tsaid \"hi\" \\ \x1b\n\xff", 36);
  log::Warn("{}", text);
  log::Debug("not written");
  const std::string out = cap.text();
  // The first newline is also the last byte, so the one inside the message must have been escaped.
  ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
  const boost::json::object record = boost::json::parse(out).as_object();
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.at("level"), "warn");
  // Every byte outside ASCII comes back as the code point of its value.
  std::string back;
  for (const char c : std::string_view(record.at("msg").as_string())) back += c;
  std::string want;
  for (const char c : text) {
    // The cast matters where `char` is signed: 0xFF would be -1 there and pass for ASCII.
    if (static_cast<unsigned char>(c) < 0x80) {
      want += c;
    } else {
      // 0xFF is the only byte of `text` outside ASCII, so one fixed replacement is enough.
      want += "\xc3\xbf";  // U+00FF in UTF-8
    }
  }
  EXPECT_EQ(back, want);
  const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(std::string(record.at("time").as_string()), utc)) << out;
}

// The time text is kept per second: a new layout takes effect with the next record.
TEST(Logger, ChangedTimeFormatAppliesAtOnce) {
  const std::string saved = log::TimeFormat;
  // In the first case `\1` repeats the captured milliseconds, so both `%L` in one record must give
  // the same value.
  for (const auto& [format, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"%H:%M %L|%L", R"(\d{2}:\d{2} (\d{3})\|\1)"},
           {"%L", R"(\d{3})"},
           {"t=%Y", R"(t=\d{4})"},
           {saved, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"}}) {
    LogCapture cap;
    log::TimeFormat = format;
    log::Info("x");
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(pattern + R"( \[INF\] x\n)")))
        << format << ": " << cap.text();
  }
  // The format is global, and later tests cut or match records by its default width.
  log::TimeFormat = saved;
}

TEST(Logger, InvalidLevelIsReportedAndIgnored) {
  for (int bad : {6, -1}) {
    LogCapture cap(log::LevelWarn);
    log::DefaultLogger->SetLevel(bad);
    // The notice is the whole output so far: no time, level tag or newline. The later checks
    // search instead of comparing, since the notice stays in front of the records.
    EXPECT_EQ(cap.text(), fmt::format("invalid log level: {}", bad));
    log::Info("still filtered");
    log::Warn("kept");
    EXPECT_NE(cap.text().find("[WRN] kept\n"), std::string::npos);
    EXPECT_EQ(cap.text().find("still filtered"), std::string::npos);
  }
}

TEST(Logger, ClearedDefaultLoggerWritesNothing) {
  LogCapture cap;
  log::DefaultLogger.reset();
  log::Error("nothing");
  // `Safe` reports through the same default logger, so it too must cope with there being none.
  util::Safe([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(cap.text(), "");
}

// Kept out of line so that the function has a stack frame of its own for the trace to name.
[[gnu::noinline]] void failDeepInside() { throw std::out_of_range("index 7 out of range"); }

TEST(Guard, SafeLogsFailureWithTraceAndReturns) {
  LogCapture cap;
  bool after = false;
  util::Safe([] { failDeepInside(); });
  after = true;
  EXPECT_TRUE(after);
  const std::string out = cap.text();
  EXPECT_NE(out.find(" [ERR] runtime error: index 7 out of range\ntraceback:\n"), std::string::npos)
      << out;
  // The trace is taken where the exception was thrown.
  EXPECT_NE(out.find("failDeepInside"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

// A task started with `co_spawn` reports its failure to its completion, which logs it with the
// trace of the throw, and the loop running it goes on.
TEST(Guard, RecoverFromLogsTheFailureThatEndedASpawnedTask) {
  LogCapture cap;
  asio::io_context ioc;
  bool ended = false;
  asio::co_spawn(
      ioc, []() -> asio::awaitable<void> {
        failDeepInside();
        co_return;
      },
      [&](const std::exception_ptr& e) {
        util::RecoverFrom(e);
        ended = true;
      });
  // This task ends normally, so its completion gets a null exception pointer, which `RecoverFrom`
  // must take without logging.
  asio::co_spawn(ioc, []() -> asio::awaitable<void> { co_return; },
                 [](const std::exception_ptr& e) { util::RecoverFrom(e); });
  ioc.run();
  EXPECT_TRUE(ended);
  const std::string out = cap.text();
  EXPECT_NE(out.find(" [ERR] runtime error: index 7 out of range\ntraceback:\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("failDeepInside"), std::string::npos) << out;
  // The first and the last match are the same one, so exactly one failure was logged.
  EXPECT_EQ(out.find("runtime error"), out.rfind("runtime error"))
      << "a task that ends well logs nothing";
}

TEST(Guard, NonStandardFailureIsNamed) {
  LogCapture cap;
  // An int has no `what()` text, so the record names the thrown type instead.
  util::Safe([] { throw 42; });
  EXPECT_NE(cap.text().find("runtime error: exception of type int\n"), std::string::npos)
      << cap.text();
}

TEST(Guard, SilentAtLevelNoneAndWhenNothingFails) {
  {
    LogCapture cap(log::LevelNone);
    util::Safe([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(cap.text(), "");
  }
  LogCapture cap;
  util::Safe([] {});
  EXPECT_EQ(cap.text(), "");
}

}  // namespace
}  // namespace nubo
