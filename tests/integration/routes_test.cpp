// The HTTP side of the real server: routes, "url: " lines, redirects, static file replies,
// bad input and a second instance on a taken port.
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace nubo::testing {
namespace {

// Runs one nubo-server process for the whole suite and checks its replies against the files it was
// started with. Requests go out as raw text, through Exchange, or through a RawClient when several
// replies must come over one connection; status, headers and body are then compared. The tests
// share the process, its directory and its growing standard output. So the url-line checks first
// note how long the output is, and the test that changes a file writes the old content back.
const std::string page = ServerProcess::DefaultFiles()["test_nubo.html"];
const std::string script = ServerProcess::DefaultFiles()["nubo.js"];

// The server is static because GoogleTest builds a new Routes object for each test, while
// SetUpTestSuite runs once for them all.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server->WaitReady()) << server->Stdout() << server->Stderr();
  }
  // Destroys the ServerProcess when the suite ends; otherwise the static pointer would keep it
  // until the program exits, past any suites that run later.
  static void TearDownTestSuite() { server.reset(); }

  // "url: " lines written after `mark` bytes of standard output.
  static std::vector<std::string> urlLinesSince(std::size_t mark) {
    // `mark` must not exceed the output's size, or substr throws std::out_of_range; a mark equal
    // to the size just gives an empty string.
    return LinesWithPrefix(server->Stdout().substr(mark), "url: ");
  }

  static void writeFile(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the whole content is in the
    // file before the next request. Truncation matters when a short file replaces a longer one,
    // and binary mode keeps the bytes as given.
    std::ofstream(server->Dir() / name, std::ios::binary | std::ios::trunc) << content;
  }

  static std::unique_ptr<ServerProcess> server;
};
std::unique_ptr<ServerProcess> Routes::server;

TEST_F(Routes, PathsAnswersAndURLLines) {
  struct Case {
    std::string request;
    int status;
    // Nothing leaves the body unchecked, as in the redirect rows.
    std::optional<std::string> body;
    std::string contentType;
    // Empty in rows that are no redirect: the reply must then have no location to give.
    std::string location;
    std::optional<std::string> urlLine;  // nothing: no line may be printed
  };
  const std::string notFound = "404 page not found\n";
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const Case cases[] = {
      {GetRequest("/"), 200, page, html, "", "url: /"},
      {GetRequest("/nubo.js?v=1&x=%20"), 200, script, js, "", "url: /nubo.js?v=1&x=%20"},
      {GetRequest("/nubo.js?"), 200, script, js, "", "url: /nubo.js?"},
      {GetRequest("/%6eubo.js"), 200, script, js, "", "url: /%6eubo.js"},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", 200, page, html, "", "url: /"},
      {GetRequest("/", "", "DELETE"), 200, page, html, "", "url: /"},
      {GetRequest("/NUBO.JS"), 404, notFound, text, "", "url: /NUBO.JS"},
      {GetRequest("/nubo.js/"), 404, notFound, text, "", "url: /nubo.js/"},
      {GetRequest("/test_nubo.html"), 404, notFound, text, "", "url: /test_nubo.html"},
      {GetRequest("/index.html?a=b"), 404, notFound, text, "", "url: /index.html?a=b"},
      {GetRequest("//nubo.js"), 301, std::nullopt, html, "/nubo.js", std::nullopt},
      {GetRequest("/a/../nubo.js?q=1"), 301, std::nullopt, html, "/nubo.js?q=1", std::nullopt},
      {GetRequest("/./"), 301, std::nullopt, html, "/", std::nullopt},
      {GetRequest("/x/."), 301, std::nullopt, html, "/x", std::nullopt},
      {GetRequest("/%2e%2e/nubo.js"), 301, std::nullopt, html, "/nubo.js", std::nullopt},
      {GetRequest("http://localhost:8888/nubo.js?z"), 200, script, js, "",
       "url: http://localhost:8888/nubo.js?z"},
      {GetRequest("http://localhost:8888"), 301, std::nullopt, html, "/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Must be taken before the request goes out; afterwards the new line could already lie below
    // the mark and be missed.
    const std::size_t mark = server->Stdout().size();
    const auto res = Exchange(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.body) {
      EXPECT_EQ(res->body, *c.body);
    }
    EXPECT_EQ(res->Header("Content-Type"), c.contentType);
    EXPECT_EQ(res->Header("Location"), c.location);
    // The line is written before the reply, so it is there by now.
    const auto lines = urlLinesSince(mark);
    // Comparing the whole vector also catches a line printed twice.
    if (c.urlLine) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.urlLine});
    } else {
      // The message is evaluated only when the check fails, so front() is never called on an empty
      // vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST_F(Routes, WebSocketPathBypassesThePageHandler) {
  const std::size_t mark = server->Stdout().size();
  const auto res = Exchange(GetRequest("/ws"));
  ASSERT_TRUE(res);
  // Without upgrade headers this is no WebSocket handshake; the test asks for an error status but
  // leaves open which one.
  EXPECT_GE(res->status, 400);
  EXPECT_TRUE(urlLinesSince(mark).empty());
}

TEST_F(Routes, StaticReplyHeadersAndConditionalRequests) {
  // One connection carries every request of this test, so stray bytes after one reply would spoil
  // the reading of the next.
  RawClient client;
  ASSERT_TRUE(client.Send(GetRequest("/nubo.js")));
  const auto full = client.ReadResponse();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->Header("Content-Length"), std::to_string(script.size()));
  EXPECT_EQ(full->Header("Accept-Ranges"), "bytes");
  // Sent back below exactly as received, so the condition compares equal to the file's time at the
  // header's one-second resolution.
  const std::string modified = full->Header("Last-Modified");
  ASSERT_TRUE(modified.ends_with(" GMT")) << modified;

  // Not modified since the time the server gave: 304 without a body, and the connection
  // stays usable.
  ASSERT_TRUE(client.Send(GetRequest("/nubo.js", "If-Modified-Since: " + modified + "\r\n")));
  const auto notModified = client.ReadResponse();
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_TRUE(notModified->body.empty());
  EXPECT_FALSE(notModified->Has("Content-Length"));

  ASSERT_TRUE(
      client.Send(GetRequest("/nubo.js", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n")));
  const auto stale = client.ReadResponse();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, script);

  // HEAD: the GET headers, no body; the next reply on the connection proves no body came.
  ASSERT_TRUE(client.Send(GetRequest("/nubo.js", "", "HEAD")));
  // The argument goes with replies to HEAD: Content-Length then announces a body that never comes,
  // and waiting for it would swallow the next reply.
  const auto head = client.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(script.size()));
  ASSERT_TRUE(client.Send(GetRequest("/missing", "", "HEAD")));
  const auto headMissing = client.ReadResponse(true);
  ASSERT_TRUE(headMissing);
  EXPECT_EQ(headMissing->status, 404);
  // The length of "404 page not found\n": 18 characters and the newline.
  EXPECT_EQ(headMissing->Header("Content-Length"), "19");
  ASSERT_TRUE(client.Send(GetRequest("/")));
  const auto after = client.ReadResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, page);
}

TEST_F(Routes, ByteRanges) {
  const std::string size = std::to_string(script.size());
  const std::size_t n = script.size();
  struct Case {
    std::string range;
    int status;
    std::string body;  // for 206 and 200
    std::string contentRange;
  };
  // The rows need a script longer than 4 bytes and no longer than 100000. With 50 bytes,
  // "bytes=-3" would be 47-49/50, and "bytes=2-100000" would be cut to 2-49/50. A range in bytes
  // that is malformed or selects nothing gets 416 with the size, whereas an unknown unit gets the
  // whole file.
  const Case cases[] = {
      {"bytes=0-3", 206, script.substr(0, 4), "bytes 0-3/" + size},
      {"bytes=-3", 206, script.substr(n - 3),
       "bytes " + std::to_string(n - 3) + "-" + std::to_string(n - 1) + "/" + size},
      {"bytes=4-", 206, script.substr(4), "bytes 4-" + std::to_string(n - 1) + "/" + size},
      {"bytes=2-100000", 206, script.substr(2), "bytes 2-" + std::to_string(n - 1) + "/" + size},
      {"bytes=100000-", 416, "", "bytes */" + size},
      {"bytes=-0", 416, "", "bytes */" + size},
      {"bytes=abc", 416, "", "bytes */" + size},
      {"bytes=5-2", 416, "", "bytes */" + size},
      {"bytes=", 416, "", "bytes */" + size},
      {"bytes=0-1,3-4", 200, script, ""},  // several ranges: served whole
      {"items=0-1", 200, script, ""},      // unknown unit: ignored
      {"!!nonsense==0-1", 200, script, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto res = Exchange(GetRequest("/nubo.js", "Range: " + c.range + "\r\n"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Rows answered with 200 expect an empty value: a whole file carries no Content-Range.
    EXPECT_EQ(res->Header("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body);
    }
  }

  // If-Range with a date other than the file's: the whole file.
  const auto res = Exchange(
      GetRequest("/nubo.js", "Range: bytes=0-3\r\nIf-Range: Sat, 01 Jan 2000 00:00:00 GMT\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, script);
}

TEST_F(Routes, FilesAreReadAtEachRequest) {
  // Larger than any single read or write buffer, so the reply is streamed in pieces.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 23 bytes, which shares no factor with power-of-two block sizes, so a
  // block dropped, repeated or swapped shifts the letters and fails the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  writeFile("nubo.js", big);
  auto res = Exchange(GetRequest("/nubo.js"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 3 MiB.
  EXPECT_TRUE(res->body == big);
  // 1,048,591 bytes, starting 6 before the 1 MiB mark and ending past the 2 MiB mark, so the range
  // crosses both.
  res = Exchange(GetRequest("/nubo.js", "Range: bytes=1048570-2097160\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_TRUE(res->body == big.substr(1048570, 2097160 - 1048570 + 1));

  std::filesystem::remove(server->Dir() / "nubo.js");
  res = Exchange(GetRequest("/nubo.js"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  // A directory under the routed name can't be served as a file and must look like a missing one.
  std::filesystem::create_directory(server->Dir() / "nubo.js");
  res = Exchange(GetRequest("/nubo.js"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The directory has to go first: an ofstream can't open a path that is a directory, and
  // writeFile would not report it.
  std::filesystem::remove(server->Dir() / "nubo.js");
  writeFile("nubo.js", script);
}

TEST_F(Routes, KeepAlivePipeliningAndClose) {
  RawClient client;
  // All three requests are sent before any reply is read. The replies must come in the same order,
  // and the 404 in the middle must not end the connection.
  ASSERT_TRUE(client.Send(GetRequest("/") + GetRequest("/nope") + GetRequest("/nubo.js")));
  for (const int status : {200, 404, 200}) {
    const auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
  }
  // HTTP/1.0 needs no Host header; the same request as HTTP/1.1 is refused with 400 in the bad
  // input test.
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
  const auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, page);
  const auto rest = client.ReadUntilClose();
  ASSERT_TRUE(rest) << "HTTP/1.0 without keep-alive must close";
  EXPECT_EQ(*rest, "");
}

TEST_F(Routes, BadInputIsRefusedAndTheConnectionCloses) {
  struct Case {
    std::string name;
    std::string bytes;
    // Ends the sending side after the bytes. Without it a request cut short would look merely
    // slow, and the server would have reason to wait for the rest.
    bool halfClose;
    int status;
  };
  // One header value of 1100 * 1024 = 1,126,400 bytes, a little over 1 MiB.
  const std::string bigHeader =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  // The "huge body" row sends no body at all: the declared length alone must bring the 413.
  const Case cases[] = {
      {"garbage", std::string("\x00\x01\x02garbage\r\n\r\n", 14), false, 400},
      {"tls hello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", false, 400},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", false, 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", false, 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false, 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", false, 400},
      {"relative target", "GET nubo.js HTTP/1.1\r\nHost: x\r\n\r\n", false, 400},
      {"bad length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", false, 400},
      {"control byte", "GET / HTTP/1.1\r\nHost: x\r\nRange: \x01\x02\r\n\r\n", false, 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", false, 400},
      {"truncated", "GET / HTTP/1.1\r\nHost: x\r\nAccept: te", true, 400},
      {"truncated body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true, 400},
      {"huge header", bigHeader, false, 431},
      {"huge body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, as the server closes it after refusing the input.
    RawClient client;
    ASSERT_TRUE(client.Send(c.bytes));
    if (c.halfClose) client.ShutdownWrite();
    const auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(client.ReadUntilClose()) << "the server must close the connection";
  }
  // After all the bad input the server still answers, and WaitExit with no waiting time finds no
  // exit status.
  const auto res = Exchange(GetRequest("/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(server->WaitExit(0ms));
}

TEST_F(Routes, SecondInstanceFailsWithStatus2) {
  ServerProcess::Options options;
  // The suite's own server holds the port, and the second instance is meant to find it taken.
  options.waitPortFree = false;
  ServerProcess second(options);
  EXPECT_EQ(second.WaitExit(30s), 2);
  // Other records (the engine's start-up line) may surround it; the line itself is whole.
  const auto lines = LinesWithPrefix(second.Stdout(), "ListenAndServe:");
  ASSERT_EQ(lines.size(), 1u) << second.Stdout();
  const std::string prefix = "ListenAndServe:  listen tcp 127.0.0.1:8888: bind: ";
  // rfind from position 0 can match only at the start. What follows "bind: " is the system's error
  // text and is left open.
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  // sizeof counts the terminating NUL, hence the - 1: 17 characters are cut and the rest starts at
  // "listen tcp".
  const std::string error = lines[0].substr(sizeof("ListenAndServe:  ") - 1);
  EXPECT_NE(second.Stderr().find(error), std::string::npos) << second.Stderr();
  // The first instance is untouched.
  const auto res = Exchange(GetRequest("/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace nubo::testing
