#pragma once
/// Error values: empty means success, and two errors are equal only when they are the same
/// value (two errors may share a text and still differ).

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace nubo {

class Error {
 public:
  Error() noexcept = default;

  /// A new, distinct error value with `text`.
  static Error New(std::string text);
  /// A new error that reports itself temporary: the operation may succeed if retried.
  static Error Temporary(std::string text);
  /// A new error carrying a numeric code beside its text (e.g. a WebSocket close code).
  static Error WithCode(std::string text, int code);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  /// The error's text; empty for "no error".
  const std::string& text() const noexcept;
  bool temporary() const noexcept { return rep_ && rep_->temporary; }
  int code() const noexcept { return rep_ ? rep_->code : 0; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    bool temporary = false;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace nubo

template <>
struct fmt::formatter<nubo::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nubo::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
