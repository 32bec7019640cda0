#include "base/text.hpp"

#include <gtest/gtest.h>

namespace nubo::util {
namespace {

TEST(Text, EqualFoldASCIIFoldsLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"bytes", "BYTES", true},
      {"100-Continue", "100-continue", true},
      {"Upgrade", "upgrade ", false},
      // Pairs that differ only in the bit that separates a capital letter from a small one.
      {"@", "`", false},
      {"[", "{", false},
      {"1", "\x11", false},
      {"-", "\r", false},
      {".mp4", ".mp\x14", false},
      // Letters outside ASCII are bytes like any other.
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    const std::string shown = fmt::format("{} / {}", Escaped{c.a}, Escaped{c.b});
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << shown;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << shown;
  }
}

TEST(Text, TrimTakesSpacesAndTabsOffBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\t bytes=0-1 \t", "bytes=0-1"},
      {"a  b", "a  b"},
      // Line ends and other controls are not white space here.
      {"\r\na\n", "\r\na\n"},
      {"\va", "\va"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << fmt::format("{}", Escaped{c.in});
}

}  // namespace
}  // namespace nubo::util
