#pragma once
/// The process's levelled logger, shared by the engine and the HTTP server. Records go to
/// `Output` whole and in the order they were made; a record below the level costs one
/// comparison. On an event loop's thread (see `HoldRecordsPerTurn`) records are held and
/// written together once per turn of the loop, or before the loop's next reply if that comes
/// first; elsewhere each is written at once.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace nubo::log {

inline constexpr int LevelAll = 0;
inline constexpr int LevelDebug = 1;
inline constexpr int LevelInfo = 2;
inline constexpr int LevelWarn = 3;
inline constexpr int LevelError = 4;
inline constexpr int LevelNone = 5;

/// Layout of the time that opens each record: strftime conversions, plus %L for the
/// milliseconds (three digits, truncated).
extern std::string TimeFormat;
/// File descriptor records are written to; standard output by default.
extern int Output;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void SetLevel(int lvl) = 0;
  virtual bool Enabled(int lvl) const noexcept = 0;
  /// Formats and writes one record at `lvl`; callers check `Enabled` first.
  virtual void Record(int lvl, fmt::string_view format, fmt::format_args args) = 0;

  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a) {
    Log(LevelDebug, f, a...);
  }
  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) {
    Log(LevelInfo, f, a...);
  }
  template <class... A>
  void Warn(fmt::format_string<A...> f, A&&... a) {
    Log(LevelWarn, f, a...);
  }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) {
    Log(LevelError, f, a...);
  }

  /// Writes a record at `lvl` when enabled; the format was checked by the caller.
  template <class... A>
  void Log(int lvl, fmt::string_view f, const A&... a) {
    if (Enabled(lvl)) Record(lvl, f, fmt::make_format_args(a...));
  }
};

/// How a record is written: the time, a level tag and the message on one line (the default),
/// or one JSON object per line: {"time":"2026-12-17T16:40:14.123Z","level":"info","msg":"..."}
/// with the time in UTC.
enum class Format { Text, JSON };

/// The one `Logger` implementation: a level, stored atomically, and a format.
class logger final : public Logger {
 public:
  explicit logger(int lvl = LevelInfo, Format format = Format::Text) noexcept
      : level_(lvl), format_(format) {}
  void SetLevel(int lvl) override;
  bool Enabled(int lvl) const noexcept override {
    return level_.load(std::memory_order_relaxed) <= lvl;
  }
  void Record(int lvl, fmt::string_view format, fmt::format_args args) override;

 private:
  std::atomic<int> level_;
  const Format format_;
};

/// `text` as the inside of a JSON string: quotes, backslashes, control characters and bytes
/// outside ASCII escaped, so the result is valid JSON whatever `text` holds.
void AppendJSONString(fmt::memory_buffer& out, std::string_view text);

/// The process-wide logger; may be replaced or cleared (then logging does nothing) before any
/// task starts.
extern std::shared_ptr<Logger> DefaultLogger;

template <class... A>
void Debug(fmt::format_string<A...> f, A&&... a) {
  if (auto* l = DefaultLogger.get()) l->Log(LevelDebug, f, a...);
}
template <class... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  if (auto* l = DefaultLogger.get()) l->Log(LevelInfo, f, a...);
}
template <class... A>
void Warn(fmt::format_string<A...> f, A&&... a) {
  if (auto* l = DefaultLogger.get()) l->Log(LevelWarn, f, a...);
}
template <class... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  if (auto* l = DefaultLogger.get()) l->Log(LevelError, f, a...);
}

/// Makes this thread hold its records until the end of its event loop's turn: `schedule(arg)`
/// is called with the first record of a turn and must run `EndOfTurn` on this thread once the
/// loop's ready work is done (a post to the loop). Records of every thread go through one
/// buffer, so the output keeps the order they were made in, across loops too (a connection can
/// be logged by the loop that publishes to it and by its own). The first call also makes the
/// process write what is held on exit, on `std::terminate` and on a fatal signal.
void HoldRecordsPerTurn(void (*schedule)(void*), void* arg);
/// Writes what is held and makes this thread write each record at once again.
void StopHoldingRecords() noexcept;
/// The end of this thread's loop turn: writes every record held.
void EndOfTurn() noexcept;
/// Writes every record held, from any thread; with nothing held it costs one atomic load. Called
/// before a reply leaves, so the records made while serving a request come before its answer,
/// and before ending the process with `_exit`.
void Flush() noexcept;

/// Writes all of `data` to `fd` with as few write(2) calls as the kernel allows (one for any
/// line); errors are ignored. Used for every line the process prints: to `Output` it is a
/// record like the logger's (held on a loop's thread), to another descriptor it goes after
/// every record held.
void WriteAll(int fd, std::string_view data) noexcept;

}  // namespace nubo::log
