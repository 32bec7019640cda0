/*
 * Checks the URL helpers against exact expected strings: cleaning a path, splitting a request
 * target into decoded path, raw query and text form, and escaping a path.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace nubo::http {
namespace {

// A trailing slash survives cleaning, so "/a/b/../" gives "/a/" while "/a/b/.." gives "/a"; ".."
// at the root stays there.
TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},         {"/", "/"},           {"//", "/"},          {"/a//b", "/a/b"},
      {"/./", "/"},      {"/.", "/"},          {"/..", "/"},         {"/../a", "/a"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},  {"/a/./b/", "/a/b/"}, {"/nubo.js/", "/nubo.js/"},
      {"a/b", "/a/b"},   {"/a/..b", "/a/..b"}, {"/.a/", "/.a/"},     {"/a/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ParseRequestTarget, PathQueryAndTextForm) {
  struct Case {
    std::string target;
    std::string path;
    // Stays encoded, unlike the path: "x=%20" keeps its escape.
    std::string query;
    std::string text;
  };
  const Case cases[] = {
      {"/", "/", "", "/"},
      {"/nubo.js?v=1&x=%20", "/nubo.js", "v=1&x=%20", "/nubo.js?v=1&x=%20"},
      {"/nubo.js?", "/nubo.js", "", "/nubo.js?"},
      {"/%6eubo.js", "/nubo.js", "", "/%6eubo.js"},  // a valid encoding stays as sent
      {"/a%2Fb", "/a/b", "", "/a%2Fb"},              // an encoded slash is data
      {"/caf%C3%A9", "/caf\xc3\xa9", "", "/caf%C3%A9"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", "", "/caf%C3%A9"},  // raw bytes are re-encoded
      {"/a\"b", "/a\"b", "", "/a%22b"},
      {"/(x)!*", "/(x)!*", "", "/(x)!*"},
      {"HTTP://Host:1/p?q", "/p", "q", "http://Host:1/p?q"},
      {"http://host", "", "", "http://host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto url = ParseRequestTarget(c.target);
    // Stops the whole test at the first target refused, since the lines below dereference the
    // result.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawQuery, c.query);
    EXPECT_EQ(url->String(), c.text);
  }
  // Refused: no leading slash or scheme, escapes cut short or not hex, a scheme starting with a
  // digit, a single slash after "http:".
  for (const char* bad : {"", "nubo.js", "/%zz", "/%4", "/a%", "1http://x/", "http:/x"}) {
    EXPECT_FALSE(ParseRequestTarget(bad)) << bad;
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  // A literal percent sign becomes "%25", so input already escaped would be escaped twice.
  EXPECT_EQ(EscapePath("/a b/?#%"), "/a%20b/%3F%23%25");
  EXPECT_EQ(EscapePath("/x-y_z.~$&+,:;=@"), "/x-y_z.~$&+,:;=@");
}

}  // namespace
}  // namespace nubo::http
