#pragma once
// A blocking loopback TCP client for the tests, with a time limit on every read. It speaks the
// WebSocket wire format by hand, not through the code under test.

#include "tests/websocket/frames.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace nubo::websocket::testing {

/// One frame as the server sent it.
struct ServerFrame {
  std::uint8_t b0 = 0;  // FIN, RSV bits, opcode
  bool masked = false;
  std::string payload;
  int opcode() const { return b0 & 0x0f; }
  bool fin() const { return (b0 & 0x80) != 0; }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  /// The port of this end of the connection.
  std::uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const Bytes& b) {
    Send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  /// Closes the sending direction (the server reads EOF).
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  /// Closes the socket with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  /// Closes the socket at once.
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

  /// Up to `max` bytes; empty at EOF. Throws when nothing arrives in time.
  std::string ReadSome(std::size_t max = 65536) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) != 1) {
      throw std::runtime_error("read timed out");
    }
    std::string buf(max, '\0');
    ssize_t n = ::recv(fd_, buf.data(), max, 0);
    if (n < 0) return {};  // a reset reads as the end
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  /// Exactly `n` bytes, or nothing when the stream ends first.
  std::optional<std::string> ReadExactly(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      if (!pending_.empty()) {
        std::size_t take = std::min(n - out.size(), pending_.size());
        out += pending_.substr(0, take);
        pending_.erase(0, take);
        continue;
      }
      pending_ = ReadSome();
      if (pending_.empty()) return std::nullopt;
    }
    return out;
  }
  /// Everything up to the end of an HTTP header block, the blank line included.
  std::string ReadHttpHead() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto c = ReadExactly(1);
      if (!c) break;
      out += *c;
    }
    return out;
  }
  /// Everything until the server closes the connection.
  std::string ReadToEnd() {
    std::string out = std::exchange(pending_, {});
    for (std::string s; !(s = ReadSome()).empty();) out += s;
    return out;
  }
  /// The next frame, or nothing when the stream ends first.
  std::optional<ServerFrame> ReadFrame() {
    auto h = ReadExactly(2);
    if (!h) return std::nullopt;
    ServerFrame f;
    f.b0 = static_cast<std::uint8_t>((*h)[0]);
    auto b1 = static_cast<std::uint8_t>((*h)[1]);
    f.masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7f;
    if (len >= 126) {
      auto ext = ReadExactly(len == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      len = 0;
      for (char c : *ext) len = len << 8 | static_cast<std::uint8_t>(c);
    }
    if (f.masked && !ReadExactly(4)) return std::nullopt;
    auto p = ReadExactly(static_cast<std::size_t>(len));
    if (!p) return std::nullopt;
    f.payload = std::move(*p);
    return f;
  }
  /// Whether bytes (or the end of the stream) arrive within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  /// Whether the server has closed the connection with no further bytes.
  bool AtEnd() { return pending_.empty() && ReadSome().empty(); }

 private:
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

}  // namespace nubo::websocket::testing
