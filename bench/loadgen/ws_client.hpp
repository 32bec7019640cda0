/// The load generator's own lean client side of WebSocket: TCP connect and upgrade, masked frames
/// out, and engine messages cut from the byte stream that incoming frames carry.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr uint8_t kCmdRequest = 1;
inline constexpr uint8_t kCmdResponse = 2;
inline constexpr uint8_t kCmdNotify = 3;
inline constexpr uint8_t kFlagError = 1;
inline constexpr size_t kEngineHeadLen = 16;

/// One engine message as received; its views stay valid until the next `ReadSome`.
struct Incoming {
  uint8_t cmd = 0;
  uint8_t flags = 0;
  uint64_t seq = 0;
  std::string_view method;
  std::string_view body;
};

/// A small, fast random source for masking keys and handshake keys.
class XorShift {
 public:
  explicit XorShift(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

/// One WebSocket connection to the server under test. All calls run on its executor's thread.
class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  WsClient(const asio::any_io_executor& ex, uint64_t seed);
  /// Makes every client of this process that connects later speak TLS (wss://, the load
  /// generator's --tls): the server's certificate is not checked, as the server under test is
  /// on this machine. Call before any client connects.
  static void UseTls();

  /// Connects from `source` (port chosen at connect, so one address serves many destinations);
  /// call before `Connect`. An empty text on success, else what failed.
  std::string BindSource(const asio::ip::address& source);
  /// Connects and upgrades on "/ws"; returns an empty text on success, else what failed.
  asio::awaitable<std::string> Connect(const tcp::endpoint& ep, std::string_view hostHeader);

  /// Appends one masked binary frame carrying one engine message; `Kick` or `Flush` sends it.
  void QueueMessage(uint8_t cmd, uint64_t seq, std::string_view method, std::string_view body);
  /// Appends a close frame with `code`.
  void QueueClose(uint16_t code);
  /// Sends what is queued from a writer coroutine of its own, unless one is already running.
  void Kick();
  /// Sends what is queued and waits for it; false when the connection failed.
  asio::awaitable<bool> Flush();

  /// Waits for bytes and parses the frames they complete; false when the connection ended.
  asio::awaitable<bool> ReadSome();
  /// Has the kernel stamp each segment's arrival in the socket (SO_TIMESTAMPNS); after a
  /// `ReadSome`, `ArrivedNs` is when the first of the bytes it read came in (system clock),
  /// however long they then waited for this client to read them. False when not supported.
  bool StampArrivals();
  int64_t ArrivedNs() const { return arrivedNs_; }
  /// Takes the next complete engine message from the stream; false when there is none yet.
  bool NextMessage(Incoming& out);

  /// Closes the socket; pending operations end with an error.
  void Close();
  /// Ends the pending read and write with an error; the socket stays open.
  void Cancel();
  bool Failed() const { return failed_; }
  /// True once the server sent a close frame.
  bool CloseReceived() const { return closeReceived_; }
  /// The server ended the TCP connection (a read met its end of stream).
  bool EndedByServer() const { return endedByServer_; }
  const std::string& ErrorText() const { return error_; }
  size_t QueuedBytes() const { return out_.size(); }

 private:
  asio::awaitable<void> writeLoop();
  void appendFrame(uint8_t opcode, const uint8_t* payload, size_t len);
  bool parseFrames();
  // One read with the arrival stamp; 0 at end of stream, -1 with `ec` set on a failure.
  ssize_t readStamped(boost::system::error_code& ec);
  void fail(std::string text);
  // The socket's reads and writes, through the TLS stream when there is one.
  template <class Buffers>
  auto readSome(const Buffers& b);
  template <class Buffers>
  auto writeAll(const Buffers& b);

  tcp::socket sock_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  XorShift rng_;
  std::vector<uint8_t> in_;  // raw bytes from the socket, frames not yet complete
  size_t inLen_ = 0;
  std::vector<uint8_t> stream_;  // payload bytes of data frames: the engine's byte stream
  size_t streamPos_ = 0;
  std::vector<uint8_t> out_;  // frames waiting to be written
  std::vector<uint8_t> writing_;
  bool writerActive_ = false;
  bool failed_ = false;
  bool closeReceived_ = false;
  bool endedByServer_ = false;
  bool stamping_ = false;
  int64_t arrivedNs_ = 0;
  std::string error_;
};

}  // namespace nubo::bench
