/*
 * Turns a log call into one line of bytes and writes it to a file descriptor. Record builds the
 * line in a local buffer, either as local time, tag and message or as a JSON object with UTC time
 * and escaped message, then hands it to WriteAll. The local time comes from a cache kept per
 * thread. Record does not test the level itself, and the level is atomic, so it can change while
 * other threads log.
 */
#include "base/log.hpp"

#include <fmt/chrono.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace nubo::log {

std::string TimeFormat = "%Y/%m/%d %H:%M:%S.%L";
int Output = STDOUT_FILENO;
std::shared_ptr<Logger> DefaultLogger = std::make_shared<logger>(LevelInfo);

namespace {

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

}  // namespace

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
  // LevelNone passes: at 5, Enabled is false for every level up to LevelError. A rejected value
  // leaves the old level in place.
  if (lvl < LevelAll || lvl > LevelNone) {
    WriteAll(Output, fmt::format("invalid log level: {}", lvl));
    return;
  }
  level_.store(lvl, std::memory_order_relaxed);
}

void logger::Record(int lvl, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer out;
  // Clamped because it indexes both name tables: -1 becomes 0 and 7 becomes 4.
  const int tagIndex = lvl < LevelAll ? 0 : (lvl > LevelError ? LevelError : lvl);
  if (format_ == Format::JSON) {
    out.append(std::string_view("{\"time\":\""));
    appendUTCTime(out, std::chrono::system_clock::now());
    out.append(std::string_view("\",\"level\":\""));
    out.append(levelNames[tagIndex]);
    out.append(std::string_view("\",\"msg\":\""));
    // Formatted apart from the line, so that escaping covers the arguments too but not the
    // object's own quotes.
    fmt::memory_buffer msg;
    fmt::vformat_to(fmt::appender(msg), format, args);
    AppendJSONString(out, std::string_view(msg.data(), msg.size()));
    out.append(std::string_view("\"}\n"));
    WriteAll(Output, std::string_view(out.data(), out.size()));
    return;
  }
  appendTime(out, std::chrono::system_clock::now());
  const auto tag = tags[tagIndex];
  out.append(tag.data(), tag.data() + tag.size());
  fmt::vformat_to(fmt::appender(out), format, args);
  out.push_back('\n');
  WriteAll(Output, std::string_view(out.data(), out.size()));
}

void WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again; after another error
      // the rest is dropped.
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves a tail, which the next round sends.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace nubo::log
