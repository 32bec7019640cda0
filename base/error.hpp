#pragma once
/// Error values: empty means success, and two errors are equal only when they are the same
/// value (two errors may share a text and still differ).

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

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
  /// A new error carrying `code` beside its text (a WebSocket close code, a system error).
  static Error WithCode(std::string text, boost::system::error_code code);
  /// The error for a failed system or library call: `context` followed by the message of `ec`
  /// as its text, and `ec` as its code. A failure's `error_code` becomes an `Error` only here.
  static Error From(const boost::system::error_code& ec, std::string_view context = {});

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  /// The error's text; empty for "no error".
  const std::string& text() const noexcept;
  bool temporary() const noexcept { return rep_ && rep_->temporary; }
  /// The number of the code the error carries; 0 when it carries none.
  int code() const noexcept { return rep_ ? rep_->code.value() : 0; }
  /// The code with its category; empty when the error carries none.
  const boost::system::error_code& errorCode() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    bool temporary = false;
    boost::system::error_code code;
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
