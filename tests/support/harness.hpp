#pragma once
/// Integration-test harness: runs the real server binary in a temporary working directory,
/// captures its output, and speaks raw bytes to it over loopback TCP.
///
/// Every test that starts the server uses the fixed port 8888: declare it with
/// `nubo_integration_test()` (tests/integration/CMakeLists.txt), which gives it the CTest
/// RESOURCE_LOCK "port8888" so such tests never run at the same time.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nubo::testing {

using namespace std::chrono_literals;

inline constexpr std::uint16_t ServerPort = 8888;

/// One HTTP response as read off the wire.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first header named `name` (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

/// A blocking TCP client on 127.0.0.1; every wait is bounded by `timeout`. `from` names the
/// local IPv4 address to connect from (another loopback address, "127.0.0.2"); empty: any.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port = ServerPort, std::chrono::milliseconds timeout = 10s,
                     const std::string& from = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  /// Sends all of `bytes`; false if the connection failed.
  bool Send(std::string_view bytes);
  /// Ends the sending side (the server reads end of stream).
  void ShutdownWrite();
  /// Reads one HTTP response; `headRequest` when it answers a HEAD (no body follows).
  /// Nothing when the connection closed or timed out first.
  std::optional<HttpResponse> ReadResponse(bool headRequest = false);
  /// Reads exactly `n` bytes (fewer on close or timeout).
  std::string ReadExactly(std::size_t n);
  /// Reads until the server closes; nothing if it is still open after the timeout.
  std::optional<std::string> ReadUntilClose();
  int Fd() const { return fd_; }

 private:
  bool fill();  // reads more into pending_; false on close, error or timeout
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

/// Sends `raw` on a new connection and reads one response.
std::optional<HttpResponse> Exchange(std::string_view raw, bool headRequest = false);

/// "GET <target> HTTP/1.1" with a Host header and `extra` header lines ("Name: value\r\n").
std::string GetRequest(std::string_view target, std::string_view extra = {},
                       std::string_view method = "GET");

/// A loopback port nothing is bound to now, below the kernel's ephemeral range, so that no
/// outgoing connection takes it before the server under test binds it.
std::uint16_t FreePort();

/// True once something accepts on 127.0.0.1:`port`.
bool PortAccepts(std::uint16_t port);

/// Polls `pred` every 10 ms until it holds (true) or `timeout` passes (false).
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

/// The server binary, run in a fresh temporary working directory.
class ServerProcess {
 public:
  struct Options {
    /// Files written into the working directory before start (name → content).
    std::map<std::string, std::string> files = DefaultFiles();
    /// Extra environment entries ("NAME=value").
    std::vector<std::string> env;
    /// Command-line arguments after the program name.
    std::vector<std::string> args;
    /// The server's limit of open file descriptors (RLIMIT_NOFILE); 0: inherited.
    unsigned maxFiles = 0;
    /// Wait (bounded) for port 8888 to be free before starting.
    bool waitPortFree = true;
    /// The program to run; empty: the server binary.
    std::string binary;
  };
  static std::map<std::string, std::string> DefaultFiles();

  ServerProcess();
  explicit ServerProcess(Options options);
  /// Stops the server (SIGTERM, then SIGKILL) and removes the directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// True once the port accepts while this process is alive.
  bool WaitReady(std::chrono::milliseconds timeout = 30s);
  /// Everything written so far to standard output / standard error.
  std::string Stdout() const;
  std::string Stderr() const;
  /// Waits until standard output / error contains `needle`.
  bool WaitStdout(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
  bool WaitStderr(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
  /// The exit status, or 128 + signal; nothing if still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);
  void Stop();
  /// Sends `signal` to the server.
  void Signal(int signal);
  /// The working directory.
  const std::filesystem::path& Dir() const { return work_; }
  pid_t Pid() const { return pid_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path work_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// One engine message: 16-byte header (length of method + body, reserved, command, flags,
/// method length, sequence number; little-endian), method, body.
std::string EngineMessage(std::uint8_t cmd, std::uint8_t flags, std::string_view method,
                          std::string_view body, std::uint64_t seq);

/// The parts of an engine message read back.
struct EngineMsg {
  std::string raw;
  std::uint8_t cmd = 0;
  std::uint8_t flags = 0;
  std::uint64_t seq = 0;
  std::string method;
  std::string body;
};

/// Takes the first whole engine message off the front of `stream` (the bytes of a connection's
/// data messages, which may split or join engine messages); nothing while it is incomplete.
std::optional<EngineMsg> TakeEngineMessage(std::string& stream);

/// A WebSocket client over `RawClient`: the upgrade on `path`, masked binary messages out,
/// and the server's data messages in, also read as a stream of engine messages.
class WsClient {
 public:
  explicit WsClient(std::string_view path = "/ws", std::chrono::milliseconds timeout = 10s,
                    std::uint16_t port = ServerPort);
  /// The same with header lines of its own in the upgrade (`extra`, "Name: value\r\n"),
  /// connecting from the loopback address `from` (empty: any).
  WsClient(std::string_view path, std::chrono::milliseconds timeout, std::uint16_t port,
           std::string_view extra, const std::string& from = {});
  /// True when the server answered the upgrade with 101.
  bool Open() const { return handshake_ && handshake_->status == 101; }
  const std::optional<HttpResponse>& Handshake() const { return handshake_; }
  bool SendBinary(std::string_view payload);
  /// Sends a close frame (code 1000) and waits for the server to close.
  bool Close();
  /// The next data message's payload; nothing on a close frame, end of stream or timeout.
  std::optional<std::string> ReadMessage();
  /// The code and reason of the close frame `ReadMessage` met (-1 for one without a code);
  /// nothing before one arrived.
  std::optional<int> CloseCode() const { return closeCode_; }
  const std::string& CloseReason() const { return closeReason_; }
  /// Sends a close frame with `code` (the answer to the server's close), without waiting.
  bool SendClose(int code);
  /// The next engine message, however the server split them into WebSocket messages.
  std::optional<EngineMsg> ReadEngineMessage();
  RawClient& Raw() { return raw_; }

 private:
  RawClient raw_;
  std::optional<HttpResponse> handshake_;
  std::string stream_;
  std::optional<int> closeCode_;
  std::string closeReason_;
};

/// Lines of `text` that start with `prefix`, in order.
std::vector<std::string> LinesWithPrefix(const std::string& text, std::string_view prefix);

}  // namespace nubo::testing
