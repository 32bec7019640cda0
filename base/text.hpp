#pragma once
/// Small text helpers shared by every layer; they depend on nothing but {fmt}.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace nubo::util {

/// Whether `c` is printable ASCII (space to tilde).
constexpr bool PrintableASCII(unsigned char c) noexcept { return c >= 0x20 && c < 0x7f; }

/// `c` with an ASCII capital letter made small; every other byte as it is.
constexpr char LowerASCII(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether `a` and `b` are equal with ASCII letters compared without case (protocol tokens,
/// header values); other bytes, UTF-8 included, must match exactly.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

/// `s` without the spaces and tabs at either end (HTTP's optional white space).
constexpr std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// Appends `s` to `out` with every byte outside printable ASCII written as `\xNN` (lower-case
/// hex), so that text from a peer stays on one log line and carries no terminal controls.
template <class Out>
Out AppendEscaped(Out out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (PrintableASCII(c)) {
      *out++ = ch;
    } else {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = hex[c >> 4];
      *out++ = hex[c & 0xf];
    }
  }
  return out;
}

/// Formats as the escaped form of `text`: `log::Warn("[{}]", util::Escaped{method})`.
struct Escaped {
  std::string_view text;
};

}  // namespace nubo::util

template <>
struct fmt::formatter<nubo::util::Escaped> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const nubo::util::Escaped& e, Ctx& ctx) const {
    return nubo::util::AppendEscaped(ctx.out(), e.text);
  }
};
