#pragma once
/// A blocking WebSocket client over TLS for tests against a TLS listener (nubo's own, or
/// nginx in front of it), on Asio's SSL stream.

#include "tests/support/harness.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::testing {

namespace tls_ws_detail {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// A WebSocket (or page) client over TLS, trusting only the certificate `ca`, from a chosen
/// loopback address (empty: any), with header lines of its own; every wait is bounded.
/// `version` is the one protocol it offers (TLS1_2_VERSION, say; at security level 0, so
/// that an old one is offered at all); 0: OpenSSL's defaults.
class TlsWs {
 public:
  TlsWs(std::uint16_t port, const fs::path& ca, const std::string& from, std::string_view extra,
        std::string_view target = "/ws", int version = 0)
      : tls_(ssl::context::tls_client), stream_(ioc_, tls_) {
    tls_.load_verify_file(ca.string());
    if (version != 0) {
      SSL_set_security_level(stream_.native_handle(), 0);
      SSL_set_min_proto_version(stream_.native_handle(), version);
      SSL_set_max_proto_version(stream_.native_handle(), version);
    }
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    auto& sock = stream_.next_layer();
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!from.empty()) sock.bind({asio::ip::make_address(from), 0}, ec);
    if (!run([&](auto done) { sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, done); }) ||
        !run([&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); })) {
      return;
    }
    handshaken_ = true;
    const bool upgrade = target == "/ws";
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n", target, port);
    if (upgrade) {
      req += fmt::format(
          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://localhost:{}\r\n",
          port);
    } else {
      req += "Connection: close\r\n";
    }
    req.append(extra).append("\r\n");
    if (!send(req)) return;
    // The status line and header; a refusal's body follows up to the close.
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return;
    }
    const auto end = pending_.find("\r\n\r\n") + 4;
    head_ = pending_.substr(0, end);
    pending_.erase(0, end);
    if (head_.size() > 12) status_ = std::atoi(head_.c_str() + 9);
    if (status_ != 101) {
      // The body by its length: nginx keeps the connection open after it.
      std::string lower = head_;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = lower.find("\r\ncontent-length:");
      const std::size_t length = at == std::string::npos ? 0 : std::atoi(lower.c_str() + at + 17);
      while (pending_.size() < length && fill()) {
      }
      body_ = std::move(pending_);
    }
  }

  /// The TLS handshake succeeded.
  bool Handshaken() const { return handshaken_; }
  /// The negotiated protocol ("TLSv1.3").
  std::string Version() { return SSL_get_version(stream_.native_handle()); }
  /// The common name of the server's certificate; empty without one.
  std::string PeerName() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (!cert) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
  }
  int Status() const { return status_; }
  const std::string& Head() const { return head_; }
  const std::string& Body() const { return body_; }

  bool SendBinary(std::string_view payload) {
    std::string frame{static_cast<char>(0x82)};
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size()));
    }
    const char mask[4] = {0x21, 0x43, 0x65, 0x07};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
    return send(frame);
  }

  /// Calls `method` and waits for its answer: the body, "error: " and the body for an error
  /// answer, "no answer" or "send failed". Pushes that come meanwhile are kept (`Pushes`).
  std::string Call(std::string_view method, std::string_view body,
                   std::chrono::milliseconds limit = 5s) {
    const std::uint64_t seq = ++seq_;
    if (!SendBinary(EngineMessage(1, 0, method, body, seq))) return "send failed";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ReadEngineMessage(1s);
      if (!m) continue;
      if (m->cmd == 3) {
        pushes_.push_back(m->body);
      } else if (m->cmd == 2 && m->seq == seq) {
        return (m->flags & 1 ? "error: " : "") + m->body;
      }
    }
    return "no answer";
  }
  /// The bodies of the pushes `Call` met, in order.
  std::vector<std::string>& Pushes() { return pushes_; }

  /// The next engine message (requests' answers and pushes); nothing on close or timeout.
  std::optional<EngineMsg> ReadEngineMessage(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto msg = TakeEngineMessage(stream_text_)) return msg;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      auto m = readMessage(until);
      if (!m) return std::nullopt;
      stream_text_ += *m;
    }
  }

 private:
  // Runs one asynchronous operation for at most `limit`; false when it failed or timed out.
  template <class Start>
  bool run(Start start, std::chrono::milliseconds limit = 10s) {
    bool done = false;
    boost::system::error_code result;
    ioc_.restart();
    start([&](boost::system::error_code ec, auto&&...) {
      done = true;
      result = ec;
    });
    ioc_.run_for(limit);
    if (!done) {
      boost::system::error_code ignored;
      stream_.next_layer().cancel(ignored);
      ioc_.restart();
      ioc_.run();
      return false;
    }
    return !result;
  }
  bool send(std::string_view bytes) {
    return run([&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); });
  }
  bool fill(std::chrono::milliseconds limit = 10s) {
    char buf[4096];
    std::size_t got = 0;
    const bool ok = run(
        [&](auto done) {
          stream_.async_read_some(asio::buffer(buf),
                                  [&, done](boost::system::error_code ec, std::size_t n) mutable {
                                    got = n;
                                    done(ec);
                                  });
        },
        limit);
    pending_.append(buf, got);
    return ok && got > 0;
  }
  bool need(std::size_t n, std::chrono::steady_clock::time_point until) {
    while (pending_.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms || !fill(left)) return false;
    }
    return true;
  }
  std::optional<std::string> readMessage(std::chrono::steady_clock::time_point until) {
    std::string message;
    for (;;) {
      if (!need(2, until)) return std::nullopt;
      const bool fin = (pending_[0] & 0x80) != 0;
      const int opcode = pending_[0] & 0x0f;
      std::uint64_t len = static_cast<unsigned char>(pending_[1]) & 0x7f;
      std::size_t header = 2;
      if (len >= 126) {
        header += len == 126 ? 2 : 8;
        if (!need(header, until)) return std::nullopt;
        len = 0;
        for (std::size_t i = 2; i < header; ++i) len = (len << 8) | static_cast<unsigned char>(pending_[i]);
      }
      if (!need(header + len, until)) return std::nullopt;
      const std::string payload = pending_.substr(header, len);
      pending_.erase(0, header + len);
      if (opcode == 0x8) return std::nullopt;
      if (opcode >= 0x8) continue;
      message += payload;
      if (fin) return message;
    }
  }

  asio::io_context ioc_;
  ssl::context tls_;
  ssl::stream<tcp::socket> stream_;
  std::string pending_;
  std::string stream_text_;
  std::string head_;
  std::string body_;
  int status_ = 0;
  bool handshaken_ = false;
  std::uint64_t seq_ = 0;
  std::vector<std::string> pushes_;
};

}  // namespace tls_ws_detail

using tls_ws_detail::TlsWs;

}  // namespace nubo::testing
