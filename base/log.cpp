#include "base/log.hpp"

#include <fmt/chrono.h>
#include <climits>
#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace nubo::log {

std::string TimeFormat = "%Y/%m/%d %H:%M:%S.%L";
int Output = STDOUT_FILENO;
std::shared_ptr<Logger> DefaultLogger = std::make_shared<logger>(LevelInfo);

namespace {

void writeRaw(int fd, std::string_view data) noexcept;

// Indexed by level, LevelAll to LevelError; the first two levels share a tag.
constexpr std::string_view tags[] = {" [DBG] ", " [DBG] ", " [INF] ", " [WRN] ", " [ERR] "};

// The layout's text around each "%L" (milliseconds) for one second, made by strftime once per
// second and thread: localtime_r takes a process-wide lock, and a busy server logs many lines
// a second.
struct secondText {
  std::time_t at = -1;
  std::string layout;
  std::vector<std::string> parts;  // one more than the layout's "%L"s
};

// The result refers to this thread's cache and holds until the thread asks for another second or
// layout.
const secondText& textOf(std::time_t secs) {
  thread_local secondText cached;
  const std::string& layout = TimeFormat;
  // The layout is compared too, so a changed TimeFormat shows within the same second.
  if (secs == cached.at && layout == cached.layout) return cached;
  std::tm tm{};
  localtime_r(&secs, &tm);
  cached.at = secs;
  cached.layout = layout;
  cached.parts.clear();
  std::size_t start = 0;
  // The default layout ends in "%L" and gives two parts: the text up to the final dot, and an
  // empty one. The empty part must be kept, because appendTime writes the milliseconds between
  // parts.
  for (;;) {
    const std::size_t pct = layout.find("%L", start);
    const std::string part =
        layout.substr(start, (pct == std::string::npos ? layout.size() : pct) - start);
    char tmp[128];
    const std::size_t n = part.empty() ? 0 : std::strftime(tmp, sizeof tmp, part.c_str(), &tm);
    cached.parts.emplace_back(tmp, n);
    if (pct == std::string::npos) break;
    start = pct + 2;
  }
  return cached;
}

void appendTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const secondText& text = textOf(static_cast<std::time_t>(ms / 1000));
  // For 47 ms the digits are 47 / 100 = 0, 47 / 10 = 4 and 47 % 10 = 7, giving "047".
  const char millis[3] = {static_cast<char>('0' + ms % 1000 / 100),
                          static_cast<char>('0' + ms % 100 / 10), static_cast<char>('0' + ms % 10)};
  for (std::size_t i = 0; i < text.parts.size(); ++i) {
    if (i != 0) out.append(millis, millis + 3);
    out.append(text.parts[i].data(), text.parts[i].data() + text.parts[i].size());
  }
}

constexpr std::string_view levelNames[] = {"debug", "debug", "info", "warn", "error"};

void appendUTCTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  fmt::format_to(fmt::appender(out), "{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", tm, ms % 1000);
}

// Records held by the event loops' threads until the end of their turn. One buffer for the
// process, so records leave in the order they were made whichever loop made them; a loop
// appends under `mu` only, the write happens outside it.
struct heldRecords {
  std::mutex mu;  // guards `text` and `ends`
  std::string text;
  std::vector<std::size_t> ends;  // where each record in `text` ends
  // Held for a whole write, so what was taken from `text` earlier is written earlier; guards
  // `out` and `outEnds`, the records being written.
  std::mutex writeMu;
  std::string out;
  std::vector<std::size_t> outEnds;
};

// Never destroyed: the exit handlers use it after static destruction may have begun.
heldRecords& held() {
  static auto* h = new heldRecords;
  return *h;
}

// Past this many bytes held, the loop writes at once rather than at the end of its turn.
constexpr std::size_t heldCap = 64 * 1024;
// Writes to a pipe up to this size are never mixed with another writer's.
constexpr std::size_t wholeWrite = PIPE_BUF;

std::atomic<bool> anyHolding{false};
// Whether `text` has records: lets a flush with nothing held return without a lock.
std::atomic<bool> anyHeld{false};
thread_local void (*turnSchedule)(void*) = nullptr;
thread_local void* turnArg = nullptr;
thread_local bool turnScheduled = false;

// Writes `text` in pieces that each hold whole records and, where the records allow, fit one
// atomic pipe write. Allocates nothing (it also runs in a signal handler).
void writeRecords(int fd, std::string_view text, const std::vector<std::size_t>& ends) noexcept {
  std::size_t start = 0;
  std::size_t cut = 0;
  for (const std::size_t end : ends) {
    if (end - start > wholeWrite && cut > start) {
      writeRaw(fd, text.substr(start, cut - start));
      start = cut;
    }
    cut = end;
  }
  if (cut > start) writeRaw(fd, text.substr(start, cut - start));
}

// Called with `writeMu` held.
void writeHeldLocked(heldRecords& h) noexcept {
  {
    std::lock_guard lock(h.mu);
    if (h.text.empty()) return;
    h.text.swap(h.out);
    h.ends.swap(h.outEnds);
    anyHeld.store(false, std::memory_order_relaxed);
  }
  writeRecords(Output, h.out, h.outEnds);
  h.out.clear();
  h.outEnds.clear();
}

// A thread that does not hold records writes each at once, after what the loops hold.
void writeNow(std::string_view record) noexcept {
  if (!anyHolding.load(std::memory_order_acquire)) {
    writeRaw(Output, record);
    return;
  }
  heldRecords& h = held();
  std::lock_guard lock(h.writeMu);
  writeHeldLocked(h);
  writeRaw(Output, record);
}

void emit(std::string_view record) noexcept {
  if (turnSchedule == nullptr) {
    writeNow(record);
    return;
  }
  heldRecords& h = held();
  std::size_t size = 0;
  try {
    std::lock_guard lock(h.mu);
    h.text.append(record);
    h.ends.push_back(h.text.size());
    size = h.text.size();
    anyHeld.store(true, std::memory_order_release);
  } catch (...) {
    // No memory to hold it: write it after what is held.
    writeNow(record);
    return;
  }
  if (size >= heldCap) {
    Flush();
    return;
  }
  if (turnScheduled) return;
  turnScheduled = true;
  try {
    turnSchedule(turnArg);
  } catch (...) {
    turnScheduled = false;
    Flush();
  }
}

// What is held is written on fatal signals too; the signal's earlier action then runs.
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction earlierAction[std::size(fatalSignals)];
std::terminate_handler earlierTerminate = nullptr;

void flushFromSignal() noexcept {
  heldRecords& h = held();
  // Never wait here: the interrupted thread may hold either lock.
  if (!h.writeMu.try_lock()) return;
  if (h.mu.try_lock()) {
    writeRecords(Output, h.text, h.ends);
    h.text.clear();
    h.ends.clear();
    anyHeld.store(false, std::memory_order_relaxed);
    h.mu.unlock();
  }
  h.writeMu.unlock();
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  flushFromSignal();
  for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
    if (fatalSignals[i] == sig) ::sigaction(sig, &earlierAction[i], nullptr);
  }
  // A fault the kernel raised happens again on return, now under the earlier action; a sent
  // signal is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void onTerminate() {
  Flush();
  if (earlierTerminate != nullptr) earlierTerminate();
  std::abort();
}

void flushAtExit() { Flush(); }

void writeOnEveryExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(flushAtExit);
    earlierTerminate = std::set_terminate(onTerminate);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(fatalSignals); ++i) {
      ::sigaction(fatalSignals[i], &action, &earlierAction[i]);
    }
  });
}

}  // namespace

void HoldRecordsPerTurn(void (*schedule)(void*), void* arg) {
  writeOnEveryExit();
  held();
  anyHolding.store(true, std::memory_order_release);
  turnSchedule = schedule;
  turnArg = arg;
  turnScheduled = false;
}

void StopHoldingRecords() noexcept {
  turnSchedule = nullptr;
  turnArg = nullptr;
  turnScheduled = false;
  Flush();
}

void EndOfTurn() noexcept {
  turnScheduled = false;
  Flush();
}

void Flush() noexcept {
  if (!anyHeld.load(std::memory_order_acquire)) return;
  heldRecords& h = held();
  std::lock_guard lock(h.writeMu);
  writeHeldLocked(h);
}

void AppendJSONString(fmt::memory_buffer& out, std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Plain char may be signed; a byte such as 0xe9 would then be negative and break the
    // comparisons and the hex index below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out.append(std::string_view("\\n"));
    } else if (c == '\t') {
      out.append(std::string_view("\\t"));
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes outside ASCII as the code points of the same value: valid JSON, and the byte is
      // still readable.
      const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(esc, esc + sizeof esc);
    } else {
      out.push_back(ch);
    }
  }
}

void logger::SetLevel(int lvl) {
  if (lvl < LevelAll || lvl > LevelNone) {
    writeNow(fmt::format("invalid log level: {}", lvl));
    return;
  }
  level_.store(lvl, std::memory_order_relaxed);
}

void logger::Record(int lvl, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer out;
  const int tagIndex = lvl < LevelAll ? 0 : (lvl > LevelError ? LevelError : lvl);
  if (format_ == Format::JSON) {
    out.append(std::string_view("{\"time\":\""));
    appendUTCTime(out, std::chrono::system_clock::now());
    out.append(std::string_view("\",\"level\":\""));
    out.append(levelNames[tagIndex]);
    out.append(std::string_view("\",\"msg\":\""));
    fmt::memory_buffer msg;
    fmt::vformat_to(fmt::appender(msg), format, args);
    AppendJSONString(out, std::string_view(msg.data(), msg.size()));
    out.append(std::string_view("\"}\n"));
    emit(std::string_view(out.data(), out.size()));
    return;
  }
  appendTime(out, std::chrono::system_clock::now());
  const auto tag = tags[tagIndex];
  out.append(tag.data(), tag.data() + tag.size());
  fmt::vformat_to(fmt::appender(out), format, args);
  out.push_back('\n');
  emit(std::string_view(out.data(), out.size()));
}

void WriteAll(int fd, std::string_view data) noexcept {
  if (fd == Output) {
    emit(data);
    return;
  }
  // Another output may be the same file (2>&1): what is held goes first.
  Flush();
  writeRaw(fd, data);
}

}  // namespace nubo::log

namespace nubo::log {
namespace {

void writeRaw(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace
}  // namespace nubo::log
