#include "base/log.hpp"

#include <fmt/chrono.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace nubo::log {

std::string TimeFormat = "%Y/%m/%d %H:%M:%S.%L";
int Output = STDOUT_FILENO;
std::shared_ptr<Logger> DefaultLogger = std::make_shared<logger>(LevelInfo);

namespace {

constexpr std::string_view tags[] = {" [DBG] ", " [DBG] ", " [INF] ", " [WRN] ", " [ERR] "};

// localtime_r takes a process-wide lock; a thread reuses its last result within one second.
const std::tm& localTime(std::time_t t) {
  thread_local std::time_t cachedAt = -1;
  thread_local std::tm cached{};
  if (t != cachedAt) {
    localtime_r(&t, &cached);
    cachedAt = t;
  }
  return cached;
}

void appendTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  const auto millis = static_cast<int>(ms % 1000);
  const std::tm& tm = localTime(secs);
  const std::string& layout = TimeFormat;
  std::size_t start = 0;
  while (start < layout.size()) {
    const std::size_t pct = layout.find("%L", start);
    const std::string_view part(layout.data() + start,
                                (pct == std::string::npos ? layout.size() : pct) - start);
    if (!part.empty()) {
      char tmp[128];
      const std::string piece(part);
      const std::size_t n = std::strftime(tmp, sizeof tmp, piece.c_str(), &tm);
      out.append(tmp, tmp + n);
    }
    if (pct == std::string::npos) break;
    fmt::format_to(fmt::appender(out), "{:03d}", millis);
    start = pct + 2;
  }
}

}  // namespace

void logger::SetLevel(int lvl) {
  if (lvl < LevelAll || lvl > LevelNone) {
    WriteAll(Output, fmt::format("invalid log level: {}", lvl));
    return;
  }
  level_.store(lvl, std::memory_order_relaxed);
}

void logger::Record(int lvl, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer out;
  appendTime(out, std::chrono::system_clock::now());
  const auto tag = tags[lvl < LevelAll ? 0 : (lvl > LevelError ? LevelError : lvl)];
  out.append(tag.data(), tag.data() + tag.size());
  fmt::vformat_to(fmt::appender(out), format, args);
  out.push_back('\n');
  WriteAll(Output, std::string_view(out.data(), out.size()));
}

void WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace nubo::log
