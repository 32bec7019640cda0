// The real nubo-server with --tls-cert and --tls-key on a free port, certificates made by
// openssl now: pages over HTTPS, calls and pushes over WSS, the faults a TLS port meets
// (stalled handshakes, plain text, old protocols), bad files at start-up, and a new
// certificate on SIGHUP while a connection stays open.
#include "tests/support/harness.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tls_ws.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace nubo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A self-signed certificate for `names` with the common name `cn`, as `name`.crt and `name`.key
// in `dir`.
void makeCertificate(const fs::path& dir, const std::string& name, const std::string& cn,
                     const std::string& names = "DNS:localhost,IP:127.0.0.1") {
  // `-nodes` leaves the private key unencrypted, so it loads without a passphrase. Calling again
  // with the same `name` writes to the same two paths, which is how the reload test swaps the pair
  // in place.
  Process openssl({OPENSSL_BINARY, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=" + cn,
                   "-addext", "subjectAltName=" + names, "-keyout",
                   (dir / (name + ".key")).string(), "-out", (dir / (name + ".crt")).string()});
  // Waiting for the exit means both files are complete on return. A failed ASSERT leaves only this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_EQ(openssl.WaitExit(30s), 0) << openssl.Output();
}

// The lines of `text` that contain `needle`.
std::vector<std::string> linesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // A last line without a newline still counts, and a final newline adds no empty line. For "a\nb"
  // the first pass takes 0 to 1 and moves to 2; the second finds no newline, takes 2 to 3 and
  // moves to 4, past the size of 3, which ends the loop.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// Gives each test its own directory with a fresh certificate named "first". The server is not
// started here: a test calls Start once its flags and files are as it wants them, and Dial, Cert
// and Serves then work on that port and directory.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nubo-tls-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer it is given, so `tmpl` holds the
    // real path only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_NO_FATAL_FAILURE(makeCertificate(dir_, "server", "first"));
  }
  void TearDown() override {
    // The server goes before the directory that holds its certificate and key. The error_code
    // overload keeps a failed removal from throwing out of TearDown.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns once the port accepts connections, which says nothing yet about a handshake. The
  // ASSERT inside ends only Start, so tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Start(std::vector<std::string> flags = {}) {
    port_ = FreePort();
    std::vector<std::string> argv{NUBO_SERVER_BINARY,
                                  "--listen",
                                  fmt::format("127.0.0.1:{}", port_),
                                  "--web-root",
                                  NUBO_WEB_DIR,
                                  "--tls-cert",
                                  Cert().string(),
                                  "--tls-key",
                                  (dir_ / "server.key").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    server_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port_); }, 10s)) << server_->Output();
  }

  fs::path Cert() const { return dir_ / "server.crt"; }
  // A TLS WebSocket to the server, trusting `ca` (the server's certificate by default).
  std::unique_ptr<TlsWs> Dial(std::string_view target = "/ws", const fs::path& ca = {},
                              int version = 0) {
    // An empty `ca` is resolved at the time of the call: after a test has replaced server.crt, a
    // default Dial trusts the new file and no longer the old one.
    return std::make_unique<TlsWs>(port_, ca.empty() ? Cert() : ca, "", "", target, version);
  }
  // The server still serves: a page over HTTPS.
  bool Serves() {
    auto page = Dial("/");
    return page->Status() == 200;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

// The key /auth accepts in these tests; --production refuses the built-in one.
constexpr const char* accessKey = "a-key-for-the-tls-test";

TEST_F(TlsServer, PagesCallsAndPushesGoOverHttpsAndWssInProduction) {
  ::setenv("NUBO_ACCESS_KEY", accessKey, 1);
  // The access key must be in this process's environment while Start launches the server. Start
  // returns only when the port accepts, so the variable can be removed right after it.
  ASSERT_NO_FATAL_FAILURE(Start({"--production"}));
  ::unsetenv("NUBO_ACCESS_KEY");

  auto page = Dial("/");
  ASSERT_TRUE(page->Handshaken()) << server_->Output();
  EXPECT_EQ(page->Status(), 200) << page->Head();
  EXPECT_NE(page->Body().find("<html"), std::string::npos) << page->Body();

  auto ws = Dial();
  ASSERT_EQ(ws->Status(), 101) << ws->Head() << server_->Output();
  EXPECT_EQ(ws->Version(), "TLSv1.3");
  EXPECT_EQ(ws->Call("/auth", "not the key"), "1") << server_->Output();
  EXPECT_EQ(ws->Call("/auth", accessKey), "0");
  // The broadcaster's pushes come every second to an authenticated client.
  std::optional<EngineMsg> push;
  // Other messages may arrive before the push, so up to five are read, each with a 2 s limit. An
  // empty read does not end the loop early; the first message with cmd 3 does.
  for (int i = 0; i < 5 && !(push && push->cmd == 3); ++i) push = ws->ReadEngineMessage(2s);
  ASSERT_TRUE(push && push->cmd == 3) << server_->Output();
  EXPECT_EQ(push->method, "/notify");
  // A message of many TLS records, read across several socket reads: answered as any other.
  EXPECT_EQ(ws->Call("/nothing-here", std::string(60000, 'x')), "error: method not found");
  // Shows that the 60000-byte message was consumed whole: a TLS record carries at most 16384 bytes
  // of plaintext, so it spans at least four, and leftover bytes would spoil the next request.
  EXPECT_EQ(ws->Call("/auth", accessKey), "0") << "the connection goes on after it";
  EXPECT_NE(server_->Output().find("Connected"), std::string::npos);
}

TEST_F(TlsServer, OnlyTls12AndTls13AreSpoken) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    int version;
    bool served;
    // Compared only when `served` is true; the refused versions leave it empty.
    const char* negotiated;
  };
  for (const Case& c : {Case{TLS1_3_VERSION, true, "TLSv1.3"}, Case{TLS1_2_VERSION, true, "TLSv1.2"},
                        Case{TLS1_1_VERSION, false, ""}, Case{TLS1_VERSION, false, ""}}) {
    auto page = Dial("/", {}, c.version);
    EXPECT_EQ(page->Handshaken(), c.served) << c.version;
    if (c.served) {
      EXPECT_EQ(page->Version(), c.negotiated);
      EXPECT_EQ(page->Status(), 200);
    }
  }
  // Two of the four cases are refused, and each must log its reason exactly once. The wait covers
  // a log line that shows up after the client has already seen its handshake fail.
  EXPECT_TRUE(WaitUntil([&] { return server_->Count("unsupported protocol") == 2; }, 5s))
      << server_->Output();
}

// No HTTP header can arrive before the handshake is done, so this shows that `--header-timeout`
// covers the handshake too.
TEST_F(TlsServer, AStalledHandshakeIsClosedAtTheHeaderTimeout) {
  ASSERT_NO_FATAL_FAILURE(Start({"--header-timeout", "400ms"}));
  struct Case {
    const char* name;
    // A std::string built with an explicit length, because the half hello contains a zero byte:
    // taken as a plain C string it would stop after four of its six bytes.
    std::string sent;
  };
  // Nothing at all, and the first bytes of a ClientHello record whose rest never comes.
  for (const Case& c : {Case{"silent", ""}, Case{"half a hello", std::string("\x16\x03\x01\x02\x00\x01", 6)}}) {
    // Both cases share one server and its output keeps growing, so each compares with the count
    // taken before it and expects exactly one more.
    const std::size_t before = server_->Count("timed out");
    // Taken before connecting: the server cannot start its timer earlier than this, so the elapsed
    // time may not fall below the 400 ms limit.
    const auto started = std::chrono::steady_clock::now();
    RawClient raw(port_, 5s);
    ASSERT_TRUE(raw.Connected());
    if (!c.sent.empty()) ASSERT_TRUE(raw.Send(c.sent));
    const auto rest = raw.ReadUntilClose();
    ASSERT_TRUE(rest) << c.name << ": still open after 5 s";
    EXPECT_EQ(*rest, "") << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return server_->Count("timed out") == before + 1; }, 5s))
        << c.name << "\n" << server_->Output();
  }
  EXPECT_TRUE(Serves());
}

TEST_F(TlsServer, PlainTextIsRefusedAndLoggedOnceEscaped) {
  // Metrics get a port of their own, which is read below over plain HTTP while the main port
  // speaks TLS.
  const std::uint16_t metricsPort = FreePort();
  ASSERT_NO_FATAL_FAILURE(Start({"--metrics", fmt::format("127.0.0.1:{}", metricsPort)}));
  struct Case {
    const char* name;
    std::string sent;
    bool answered;    // a plain 400 comes back
    std::string logged;  // in the one line the server logs, escaped
  };
  // The doubled backslashes in the expected text stand for a literal backslash in the log: the
  // terminal control must appear as the four characters \x1b, not as the raw byte.
  const std::vector<Case> cases{
      {"an upgrade over plain HTTP", "GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n", true,
       "plain HTTP request from 127.0.0.1:"},
      {"a request line with a terminal control", "GET /\x1b[31mred HTTP/1.1\r\nHost: x\r\n\r\n", true,
       "\"GET /\\x1b[31mred HTTP/1.1\""},
      {"bytes that are not TLS", std::string("\x01\x02\x03 hello\xff", 10), false,
       "not a TLS handshake: \"\\x01\\x02\\x03 hello\\xff\""},
  };
  for (const Case& c : cases) {
    RawClient raw(port_, 5s);
    ASSERT_TRUE(raw.Send(c.sent)) << c.name;
    if (c.answered) {
      const auto res = raw.ReadResponse();
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->status, 400) << c.name;
      EXPECT_NE(res->body.find("HTTPS"), std::string::npos) << res->body;
      EXPECT_EQ(res->Header("Connection"), "close");
    }
    // For an answered case this reads on after the 400 and checks only that the connection ends;
    // for the other it must also yield no bytes at all.
    const auto rest = raw.ReadUntilClose();
    ASSERT_TRUE(rest) << c.name << ": the connection stays open";
    if (!c.answered) EXPECT_EQ(*rest, "") << c.name << ": no reply to what is not HTTP";
    EXPECT_TRUE(WaitUntil([&] { return linesWith(server_->Output(), c.logged).size() == 1; }, 5s))
        << c.name << "\n" << server_->Output();
  }
  // Each refusal is one line and one count, and the server serves TLS clients as before.
  EXPECT_EQ(linesWith(server_->Output(), "[WRN]").size(), cases.size()) << server_->Output();
  RawClient scrape(metricsPort, 5s);
  ASSERT_TRUE(scrape.Send(GetRequest("/metrics")));
  const auto metrics = scrape.ReadResponse();
  ASSERT_TRUE(metrics);
  // Two, because both cases that start with a readable HTTP request line count as plain HTTP; the
  // third case is the single "handshake" refusal checked next.
  EXPECT_NE(metrics->body.find("nubo_tls_refused_total{reason=\"plain_http\"} 2\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("nubo_tls_refused_total{reason=\"handshake\"} 1\n"),
            std::string::npos)
      << metrics->body;
  auto ws = Dial();
  EXPECT_EQ(ws->Status(), 101);
  EXPECT_EQ(ws->Call("/auth", "qzj"), "0");
}

TEST_F(TlsServer, SighupGivesNewHandshakesTheNewCertificateWhileOpenConnectionsStay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto before = Dial();
  ASSERT_EQ(before->Status(), 101) << server_->Output();
  EXPECT_EQ(before->PeerName(), "first");
  ASSERT_EQ(before->Call("/auth", "qzj"), "0");
  const fs::path firstCa = dir_ / "first.crt";
  // Kept under another name because the next makeCertificate overwrites server.crt, and the check
  // with the old certificate as the only trusted one needs it later.
  fs::copy_file(Cert(), firstCa);

  // The files are replaced in place, as a certificate renewal does.
  ASSERT_NO_FATAL_FAILURE(makeCertificate(dir_, "server", "second"));
  server_->Signal(SIGHUP);
  // Dialling before this line is logged could still meet the old certificate, so the new
  // connections wait for it.
  ASSERT_TRUE(WaitUntil([&] { return server_->Count("tls: certificate reloaded") == 1; }, 5s))
      << server_->Output();

  auto after = Dial();
  ASSERT_EQ(after->Status(), 101) << server_->Output();
  EXPECT_EQ(after->PeerName(), "second");
  EXPECT_EQ(after->Call("/auth", "qzj"), "0");
  // The client trusts only the first certificate here, so its handshake would succeed if the
  // server still presented that one.
  EXPECT_FALSE(Dial("/", firstCa)->Handshaken()) << "the old certificate is no longer offered";
  // The connection made before the reload goes on, with its pushes.
  EXPECT_EQ(before->Call("/auth", "qzj"), "0");
  std::optional<EngineMsg> push;
  for (int i = 0; i < 5 && !(push && push->cmd == 3); ++i) push = before->ReadEngineMessage(2s);
  EXPECT_TRUE(push && push->cmd == 3);

  // A key that does not match the certificate: the reload fails with one line, and the
  // certificate in use stays.
  ASSERT_NO_FATAL_FAILURE(makeCertificate(dir_, "other", "third"));
  // Only the key is replaced. server.crt stays the "second" certificate, so the default Dial below
  // still trusts what the server should be presenting.
  fs::copy_file(dir_ / "other.key", dir_ / "server.key", fs::copy_options::overwrite_existing);
  server_->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return server_->Count("tls: reload failed") == 1; }, 5s))
      << server_->Output();
  EXPECT_EQ(linesWith(server_->Output(), "does not match certificate").size(), 1u)
      << server_->Output();
  auto kept = Dial();
  ASSERT_EQ(kept->Status(), 101);
  EXPECT_EQ(kept->PeerName(), "second");
  EXPECT_EQ(before->Call("/auth", "qzj"), "0");
  // Still one after two signals: the failed reload was not reported as a success as well.
  EXPECT_EQ(server_->Count("tls: certificate reloaded"), 1u);
}

TEST_F(TlsServer, NuboCallSpeaksWssAndChecksTheCertificateAndItsName) {
  // Named for "localhost" only, not for its address.
  ASSERT_NO_FATAL_FAILURE(makeCertificate(dir_, "server", "first", "DNS:localhost"));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string url = fmt::format("wss://localhost:{}/ws", port_);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // standard output and error
  };
  const std::vector<Case> cases{
      {{"--ca", Cert().string(), url, "/auth", "qzj"}, 0, "0\n"},
      {{"--ca", Cert().string(), url, "/auth", "wrong"}, 0, "1\n"},
      {{url, "/auth", "qzj"}, 2,
       fmt::format("nubo-call: dial localhost:{}: TLS handshake: certificate not accepted: "
                   "self-signed certificate\n",
                   port_)},
      {{"--ca", Cert().string(), fmt::format("wss://127.0.0.1:{}/ws", port_), "/auth", "qzj"}, 2,
       fmt::format("nubo-call: dial 127.0.0.1:{}: TLS handshake: certificate not accepted: IP "
                   "address mismatch\n",
                   port_)},
      {{"--ca", Cert().string(), fmt::format("ws://localhost:{}/ws", port_), "/auth", "qzj"}, 2,
       "nubo-call: websocket: bad handshake: status 400\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{NUBO_CALL_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process call(argv);
    // Each argument list ends with URL, method and key, so the third from the end is the URL:
    // index 2 of five arguments, index 0 of three.
    EXPECT_EQ(call.WaitExit(10s), c.status) << c.args[c.args.size() - 3] << "\n" << call.Output();
    EXPECT_EQ(call.Output(), c.output);
  }
  // Pushes over wss:// to a listening client, until it is told to stop.
  Process listen({NUBO_CALL_BINARY, "--ca", Cert().string(), "--listen", url, "/auth", "qzj"});
  ASSERT_TRUE(WaitUntil([&] { return listen.Count("\"method\":\"/notify\"") != 0; }, 10s))
      << listen.Output();
  // The answer to /auth must be printed ahead of any push, though pushes are already in the output
  // by now.
  EXPECT_TRUE(listen.Output().starts_with("0\n")) << listen.Output();
  listen.Signal(SIGINT);
  EXPECT_EQ(listen.WaitExit(10s), 0) << listen.Output();
}

// Does not use Start, which waits for an accepting port: each case runs its own server, which must
// exit by itself with status 2.
TEST_F(TlsServer, BadCertificatesOrKeysStopStartUpWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(makeCertificate(dir_, "other", "other"));
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // server reads it.
  std::ofstream(dir_ / "garbage.pem") << "not a certificate\n";
  const std::string cert = Cert().string();
  const std::string key = (dir_ / "server.key").string();
  const std::string missing = (dir_ / "missing.pem").string();
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string line;  // what the one line on standard error says
  };
  const std::vector<Case> cases{
      {"missing certificate", {"--tls-cert", missing, "--tls-key", key},
       fmt::format("tls: certificate {}: No such file or directory", missing)},
      {"missing key", {"--tls-cert", cert, "--tls-key", missing},
       fmt::format("tls: key {}: No such file or directory", missing)},
      {"not a certificate", {"--tls-cert", (dir_ / "garbage.pem").string(), "--tls-key", key},
       fmt::format("tls: certificate {}: no start line", (dir_ / "garbage.pem").string())},
      {"a key given as the certificate", {"--tls-cert", key, "--tls-key", key},
       fmt::format("tls: certificate {}: no start line", key)},
      {"another certificate's key", {"--tls-cert", cert, "--tls-key", (dir_ / "other.key").string()},
       fmt::format("tls: key {} does not match certificate {}", (dir_ / "other.key").string(), cert)},
      {"a certificate without a key", {"--tls-cert", cert},
       "nubo-server: --tls-cert needs --tls-key too"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{NUBO_SERVER_BINARY, "--listen",
                                  fmt::format("127.0.0.1:{}", FreePort())};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Process server(argv);
    EXPECT_EQ(server.WaitExit(10s), 2) << c.name << "\n" << server.Output();
    // Compares the whole output, so any additional line fails the case, not just a wrong message.
    EXPECT_EQ(server.Output(), c.line + "\n") << c.name;
  }
}

}  // namespace
}  // namespace nubo::testing
