// The WebSocket Conn over a TLS session, against a blocking OpenSSL client on loopback: the
// same reads, writes, backlog, keep-alives and close as over a bare socket. The certificate is
// made by openssl when the suite starts.
#include "http/tls.hpp"
#include "rpc/extension/protocol/websocket/conn.hpp"
#include "tests/websocket/frames.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace nubo::websocket {
namespace {

namespace fs = std::filesystem;
namespace ssl = asio::ssl;
using namespace testing;
using namespace std::chrono_literals;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Polls `pred` for at most ten seconds.
template <class Pred>
bool waitFor(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

template <class T>
T await(std::future<T> f) {
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

class TlsConn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "nubo-tls-conn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string cmd = fmt::format(
        "{} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -keyout {}/k.pem -out {}/c.pem 2>/dev/null",
        OPENSSL_BINARY, dir_.string(), dir_.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    auto [ctx, why] = http::TlsContext::Load((dir_ / "c.pem").string(), (dir_ / "k.pem").string());
    ASSERT_TRUE(ctx) << why;
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });

    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::address_v4::loopback(), 0});
    client_.next_layer().connect(acceptor.local_endpoint());
    asio::ip::tcp::socket s(ioc_);
    acceptor.accept(s);
    s.non_blocking(true);
    auto session = ctx->NewSession(s.native_handle());
    auto stream = std::make_shared<http::TlsStream>(std::move(s), std::move(session));
    auto accepted = asio::co_spawn(ioc_, http::AcceptTls(*stream), asio::use_future);
    client_.handshake(ssl::stream_base::client);
    ASSERT_EQ(await(std::move(accepted)).outcome, http::TlsAccept::Outcome::Done);
    conn_ = std::make_shared<Conn>(std::move(stream->Socket()));
    conn_->UseTls(stream->TakeSession());
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    conn_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void send(const Bytes& bytes) { asio::write(client_, asio::buffer(bytes)); }
  // The next frame from the server: opcode and payload; nothing on an error (the error in `ec`).
  std::optional<std::pair<int, std::string>> readFrame(boost::system::error_code& ec) {
    auto need = [&](std::size_t n) {
      // Asio's blocking read waits without a bound: the socket is non-blocking while it reads
      // (the stream keeps what it took), and each wait is a bounded poll.
      auto& socket = client_.next_layer();
      socket.non_blocking(true);
      while (in_.size() < n) {
        char buf[65536];
        const std::size_t got = client_.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) {
          pollfd p{socket.native_handle(), POLLIN, 0};
          if (::poll(&p, 1, 10000) == 1) continue;
          ec = asio::error::timed_out;
        }
        if (ec) break;
        in_.append(buf, got);
      }
      socket.non_blocking(false);
      return in_.size() >= n;
    };
    if (!need(2)) return std::nullopt;
    std::uint64_t len = static_cast<unsigned char>(in_[1]) & 0x7f;
    std::size_t head = 2;
    if (len >= 126) {
      head += len == 126 ? 2 : 8;
      if (!need(head)) return std::nullopt;
      len = 0;
      for (std::size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<unsigned char>(in_[i]);
    }
    if (!need(head + len)) return std::nullopt;
    std::pair<int, std::string> frame{in_[0] & 0x0f, in_.substr(head, len)};
    in_.erase(0, head + len);
    return frame;
  }
  std::optional<std::pair<int, std::string>> readFrame() {
    boost::system::error_code ec;
    return readFrame(ec);
  }
  std::future<IoResult> startWrite(std::string data) {
    auto write = [](std::shared_ptr<Conn> c, std::string data) -> asio::awaitable<IoResult> {
      co_return co_await c->Write(
          std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    };
    return asio::co_spawn(conn_->Executor(), write(conn_, std::move(data)), asio::use_future);
  }
  std::string read(std::size_t size) {
    auto r = [](std::shared_ptr<Conn> c, std::size_t size) -> asio::awaitable<std::string> {
      std::string all;
      std::vector<std::uint8_t> buf(size);
      // One whole message: a read hands out at most the buffer's size of it.
      do {
        auto [n, err] = co_await c->Read(buf);
        if (err) co_return "error: " + err.text();
        all.append(buf.begin(), buf.begin() + static_cast<long>(n));
      } while (c->Buffered() != 0);
      co_return all;
    };
    return await(asio::co_spawn(conn_->Executor(), r(conn_, size), asio::use_future));
  }

  static inline fs::path dir_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread threads_[2];
  ssl::context clientTls_{ssl::context::tls_client};
  ssl::stream<asio::ip::tcp::socket> client_{ioc_, clientTls_};
  std::string in_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(TlsConn, MessagesOfEverySizeGoBothWays) {
  // Within one record, across records, and larger than the read buffer and the socket's.
  for (const std::size_t size : {0ul, 1ul, 125ul, 4096ul, 16384ul, 16385ul, 100000ul, 3ul << 20}) {
    const std::string payload = pattern(size, 'a');
    send(Frame(2, payload));
    EXPECT_EQ(read(8192), payload) << size;
    EXPECT_FALSE(await(startWrite(payload)).second) << size;
    auto frame = readFrame();
    ASSERT_TRUE(frame) << size;
    EXPECT_EQ(frame->first, 2);
    EXPECT_EQ(frame->second, payload) << size;
  }
  // Many small messages in one record are read one by one.
  send(Concat({Frame(2, "one"), Frame(2, "two"), Frame(2, "three")}));
  EXPECT_EQ(read(64), "one");
  EXPECT_EQ(read(64), "two");
  EXPECT_EQ(read(64), "three");
}

TEST_F(TlsConn, ABacklogBehindAPeerThatDoesNotReadLeavesWholeAndInOrder) {
  // The client reads nothing yet: the socket takes part of the frame, the rest waits as the
  // connection's backlog, and the frames behind it follow once it is out.
  const std::string big = pattern(16 << 20, 'd');
  auto first = startWrite(big);
  ASSERT_TRUE(waitFor([&] { return conn_->Backlog() > 0; }));
  auto second = startWrite("after");
  auto f1 = readFrame();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->second.size(), big.size());
  EXPECT_TRUE(f1->second == big);
  auto f2 = readFrame();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->second, "after");
  EXPECT_FALSE(await(std::move(first)).second);
  EXPECT_FALSE(await(std::move(second)).second);
  EXPECT_EQ(conn_->Backlog(), 0u);
}

TEST_F(TlsConn, PingsAreAnsweredWhileWaitingAndTheCloseEndsWithTheTlsAlert) {
  // A message first, so that the connection has read all there is and waits as an idle one.
  send(Frame(2, "first"));
  EXPECT_EQ(read(64), "first");
  auto waiting = asio::co_spawn(conn_->Executor(), conn_->WaitReadable(), asio::use_future);
  send(Frame(9, "are you there"));
  auto pong = readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 10);
  EXPECT_EQ(pong->second, "are you there");
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "a ping is no message";
  send(Frame(2, "now"));
  await(std::move(waiting));
  EXPECT_EQ(read(64), "now");

  await(asio::co_spawn(conn_->Executor(), conn_->CloseWith(1000, "bye"), asio::use_future));
  auto close = readFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 8);
  EXPECT_EQ(close->second, ClosePayload(1000, "bye"));
  boost::system::error_code ec;
  EXPECT_FALSE(readFrame(ec));
  EXPECT_EQ(ec, asio::error::eof) << "the TLS close alert came before the end: " << ec.message();
}

TEST_F(TlsConn, ARecordThatDoesNotDecryptFailsTheReadWithTheReason) {
  send(Frame(2, "first"));
  EXPECT_EQ(read(64), "first");
  // Application data past the cipher, straight on the TCP connection: its tag cannot match.
  std::string forged("\x17\x03\x03\x00\x20", 5);
  forged.append(32, 'x');
  asio::write(client_.next_layer(), asio::buffer(forged));
  const std::string r = read(64);
  EXPECT_TRUE(r.starts_with("error: ")) << r;
  EXPECT_NE(r.find("bad record mac"), std::string::npos) << r;
  // The connection is done with: later reads fail at once with the same error.
  EXPECT_EQ(read(64), r);
}

}  // namespace
}  // namespace nubo::websocket
