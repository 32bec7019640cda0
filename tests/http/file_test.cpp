/*
 * Pins down the results of the byte-range, HTTP date and content-type helpers for fixed inputs,
 * malformed and boundary ones included.
 */
#include "http/file.hpp"

#include <gtest/gtest.h>

namespace nubo::http {
namespace {

using Kind = RangeRequest::Kind;

TEST(ParseRange, Table) {
  struct Case {
    std::string header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
  };
  // Range ends are inclusive and clamped to the size: 5-100 of 10 bytes stops at byte 9, so the
  // length is 5. A well-formed range that selects no byte is Unsatisfiable, while one malformed
  // element makes the whole list Invalid, as in "0-1,x".
  const Case cases[] = {
      {"bytes=0-3", 10, Kind::Single, 0, 4},
      {"bytes=0-0", 10, Kind::Single, 0, 1},
      {"bytes=9-", 10, Kind::Single, 9, 1},
      {"bytes=5-100", 10, Kind::Single, 5, 5},
      {"bytes=-3", 10, Kind::Single, 7, 3},
      {"bytes=-30", 10, Kind::Single, 0, 10},
      {"BYTES = 1-2 ", 10, Kind::Single, 1, 2},
      {"bytes=1-2, 20-30", 10, Kind::Single, 1, 2},  // the other range cannot be served
      {"bytes=0-1,4-5", 10, Kind::Whole},
      {"bytes=10-", 10, Kind::Unsatisfiable},
      {"bytes=-0", 10, Kind::Unsatisfiable},
      {"bytes=0-", 0, Kind::Unsatisfiable},
      {"bytes=99999999999999999999999-", 10, Kind::Unsatisfiable},
      {"bytes=3-2", 10, Kind::Invalid},
      {"bytes=a-b", 10, Kind::Invalid},
      {"bytes=1", 10, Kind::Invalid},
      {"bytes=-", 10, Kind::Invalid},
      {"bytes=", 10, Kind::Invalid},
      {"bytes=,", 10, Kind::Invalid},
      {"bytes=0-1,x", 10, Kind::Invalid},
      {"bytes=--1", 10, Kind::Invalid},
      {"items=0-1", 10, Kind::Whole},
      {"nonsense", 10, Kind::Whole},
  };
  for (const auto& c : cases) {
    // All rows share the same expectations, so the trace names the header that failed.
    SCOPED_TRACE(c.header);
    const auto r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // Rows of other kinds leave first and length at 0, and those are not compared.
    if (c.kind == Kind::Single) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.length, c.length);
    }
  }
}

TEST(HTTPDate, FormatsAndParsesAllThreeForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two-digit year 94 must be read as 1994.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  // A valid date followed by extra text must be refused too.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT junk", "1994-11-06"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(ContentTypeByExtension, KnownAndUnknown) {
  EXPECT_EQ(ContentTypeByExtension("test_nubo.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("nubo.js"), "text/javascript; charset=utf-8");
  // The dot in the directory name must not count, and case is ignored.
  EXPECT_EQ(ContentTypeByExtension("dir.js/STYLE.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("archive"), "application/octet-stream");
  EXPECT_EQ(ContentTypeByExtension("x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace nubo::http
