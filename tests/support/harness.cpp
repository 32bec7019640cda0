/*
 * Runs a server binary as a child process and talks to it over loopback sockets. A `ServerProcess`
 * prepares a temporary directory, forks, and redirects output to files that the wait functions
 * poll. `RawClient` keeps received bytes in `pending_`, so whatever one read leaves over starts
 * the next. `WsClient` builds on that buffer: it upgrades first, then decodes frames, and joins
 * their payloads in `stream_`, from which whole engine messages are cut. Failures mostly come back
 * as false or an empty optional, while setup failures throw.
 */
#include "tests/support/harness.hpp"

#include "base/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef NUBO_SERVER_BINARY
#error "NUBO_SERVER_BINARY must name the server binary"
#endif

namespace nubo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout,
                    const std::string& from = {}) {
  // Close-on-exec keeps a server started later from inheriting this socket and holding the
  // connection open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    // The local port stays 0, so the kernel picks one and `from` fixes just the address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Splits the timeout into whole seconds and microseconds: 1500 ms gives 1 s and 500000 us. The
  // limit applies to each blocking call, not to a whole exchange, and 0 ms would mean no limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A file that can't be opened reads as empty, so callers may poll for output before the child has
// created it.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the deadline, so a timeout of 0 ms still checks it once. A slow
  // condition can overrun the timeout, since it is never interrupted.
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Tells an absent header from one with an empty value, which `Header` returns alike.
bool HttpResponse::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return util::EqualFoldASCII(h.first, name); });
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout,
                     const std::string& from)
    : fd_(connectLoopback(port, timeout, from)), timeout_(timeout) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // May take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Appends one chunk of whatever size arrives; callers loop until they have enough. Close and
// timeout both give false, and bytes received earlier stay in `pending_`.
bool RawClient::fill() {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<HttpResponse> RawClient::ReadResponse(bool headRequest) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  // Takes the head without its closing blank line. Bytes already received behind it stay in
  // `pending_` as the start of the body or, after an upgrade, of the first WebSocket frames.
  std::istringstream head(pending_.substr(0, end));
  pending_.erase(0, end + 4);
  HttpResponse res;
  std::string line;
  std::getline(head, line);
  // The status code starts at offset 9, after "HTTP/1.1 ", so a line with three digits has at
  // least 12 characters.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return std::nullopt;
  res.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    // Lines are split at the newline, which leaves a carriage return on each but the last, whose
    // line ending was cut off with the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splits at the first colon, so a value such as "localhost:8888" stays whole.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  // These responses end with their head, even if a HEAD answer states a Content-Length. Waiting
  // for a body would block until the timeout, and after a 101 it would swallow WebSocket frames.
  const bool noBody = headRequest || res.status == 204 || res.status == 304 ||
                      (res.status >= 100 && res.status < 200);
  if (noBody) return res;
  if (res.Has("Content-Length")) {
    const auto length = static_cast<std::size_t>(std::stoull(res.Header("Content-Length")));
    res.body = ReadExactly(length);
    if (res.body.size() != length) return std::nullopt;
  } else if (auto rest = ReadUntilClose()) {
    res.body = std::move(*rest);
  }
  return res;
}

std::string RawClient::ReadExactly(std::size_t n) {
  while (pending_.size() < n) {
    if (!fill()) break;
  }
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

// Calls recv itself rather than `fill`, because it must tell a close from a timeout. The result
// includes bytes buffered by earlier reads; on a timeout they all stay in `pending_`.
std::optional<std::string> RawClient::ReadUntilClose() {
  for (;;) {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed too: the peer may drop the connection with unread data. errno is
    // looked at just when n is negative.
    if (n == 0 || errno == ECONNRESET) break;
    return std::nullopt;  // timed out: still open
  }
  return std::exchange(pending_, {});
}

std::optional<HttpResponse> Exchange(std::string_view raw, bool headRequest) {
  RawClient client;
  if (!client.Connected() || !client.Send(raw)) return std::nullopt;
  return client.ReadResponse(headRequest);
}

// Each line in `extra` must bring its own line ending, since the final one added here is the blank
// line that ends the head.
std::string GetRequest(std::string_view target, std::string_view extra, std::string_view method) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost:8888\r\n");
  req.append(extra).append("\r\n");
  return req;
}

std::uint16_t FreePort() {
  // Ports 20000-31999 lie below Linux's default ephemeral range (32768-60999); the process id
  // spreads concurrent test processes over it.
  static std::uint32_t next = static_cast<std::uint32_t>(::getpid()) * 7919u;
  for (int tries = 0; tries < 1000; ++tries) {
    // The remainder keeps the port within 20000 to 31999. With `next` at 791900 the product is
    // 103738900, its remainder 10900 and the port 30900; the following try gives 31031.
    const auto port = static_cast<std::uint16_t>(20000 + (next++ * 131u) % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The bind is a probe: the socket is closed at once, so the port is not reserved for the
    // caller.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

// Makes a real connection and drops it, so the server sees one empty connection for each
// successful probe.
bool PortAccepts(std::uint16_t port) {
  const int fd = connectLoopback(port, 1000ms);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::map<std::string, std::string> ServerProcess::DefaultFiles() {
  return {{"test_nubo.html", "<!doctype html><title>test page</title>\n"},
          {"nubo.js", "export const nubo = 'script';\n"}};
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nubo-it-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` then holds the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // The output files go into `root_`, beside the working directory, so they don't show up among
  // the files the server runs with.
  work_ = root_ / "work";
  std::filesystem::create_directory(work_);
  for (const auto& [name, content] : options.files) {
    std::ofstream(work_ / name, std::ios::binary) << content;
  }
  // Another test run (or a server started by hand) may still hold the port for a moment.
  if (options.waitPortFree && !WaitUntil([] { return !PortAccepts(ServerPort); }, 60s)) {
    throw std::runtime_error("port 8888 is taken by another process");
  }
  const std::string out = (root_ / "stdout").string();
  const std::string err = (root_ / "stderr").string();
  const std::string dir = work_.string();
  // Built before the fork: the child only calls what is safe after it.
  const std::string binary = options.binary.empty() ? NUBO_SERVER_BINARY : options.binary;
  // The pointers borrow from `binary` and `options`, which outlive the exec. The list must end
  // with a null pointer.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stream buffers copied from the test process. Status 127
    // then reaches the parent through `WaitExit`.
    if (o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // A shell may start the tests with SIGINT ignored, which exec would pass on.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // putenv keeps the pointer instead of copying, which is fine here because the strings live
    // until exec copies the environment.
    for (const auto& kv : options.env) ::putenv(const_cast<char*>(kv.c_str()));
    if (options.maxFiles != 0) {
      // Sets the hard limit along with the soft one, so an unprivileged server can't raise it
      // again.
      const rlimit files{options.maxFiles, options.maxFiles};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
}

// The server must have stopped before its directory is removed. The error code overload keeps a
// failed removal from throwing out of the destructor.
ServerProcess::~ServerProcess() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Checks for an exit before probing the port, so a server that dies at startup gives false at once
// instead of after the full timeout.
bool ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  return WaitUntil(
             [&] {
               if (WaitExit(0ms)) return true;  // ended: stop waiting, report below
               return PortAccepts(ServerPort);
             },
             timeout) &&
         !status_;
}

std::string ServerProcess::Stdout() const { return readFile(root_ / "stdout"); }
std::string ServerProcess::Stderr() const { return readFile(root_ / "stderr"); }

// Searches everything written since the start at each poll, so text printed before the call
// matches too.
bool ServerProcess::WaitStdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Stdout().find(needle) != std::string::npos; }, timeout);
}

bool ServerProcess::WaitStderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Stderr().find(needle) != std::string::npos; }, timeout);
}

// A child can be reaped once, so the status is kept in `status_` and later calls return it at
// once.
std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  WaitUntil(
      [&] {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          // Follows the shell convention: a server ended by SIGKILL (9) gives 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        // 0 means the child still runs, so polling goes on; an error ends it with no status.
        return r < 0;
      },
      timeout);
  return status_;
}

// Does nothing after the child was reaped, since its process id may by then belong to another
// process. SIGTERM gets 10 s to work before SIGKILL, and the second wait reaps the child.
void ServerProcess::Stop() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!WaitExit(10s)) {
    ::kill(pid_, SIGKILL);
    WaitExit(10s);
  }
}

void ServerProcess::Signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::string EngineMessage(std::uint8_t cmd, std::uint8_t flags, std::string_view method,
                          std::string_view body, std::uint64_t seq) {
  std::string m(16, '\0');
  // The length leaves out the 16-byte header: a 3-byte method and a 5-byte body give 8, for 24
  // bytes in total. The method's own length has one byte, so it must not exceed 255.
  const auto len = static_cast<std::uint32_t>(method.size() + body.size());
  for (int i = 0; i < 4; ++i) m[i] = static_cast<char>(len >> (8 * i));
  m[5] = static_cast<char>(cmd);
  m[6] = static_cast<char>(flags);
  m[7] = static_cast<char>(method.size());
  for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<char>(seq >> (8 * i));
  m.append(method).append(body);
  return m;
}

WsClient::WsClient(std::string_view path, std::chrono::milliseconds timeout, std::uint16_t port)
    : WsClient(path, timeout, port, {}) {}

// A failed connection, send or read leaves `handshake_` empty, so `Open` is false. Host and Origin
// name the same port, which makes the request same-origin.
WsClient::WsClient(std::string_view path, std::chrono::milliseconds timeout, std::uint16_t port,
                   std::string_view extra, const std::string& from)
    : raw_(port, timeout, from) {
  if (!raw_.Connected()) return;
  std::string req = "GET ";
  req.append(path).append(fmt::format(
      " HTTP/1.1\r\nHost: localhost:{0}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://localhost:{0}\r\n{1}\r\n",
      port, extra));
  if (raw_.Send(req)) handshake_ = raw_.ReadResponse();
}

// Sends one final binary frame. Lengths up to 125 fit the second byte; 126 and 127 there announce
// 2 or 8 length bytes, highest first, so 300 becomes 126, 0x01, 0x2c.
bool WsClient::SendBinary(std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x82));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  // The protocol requires client frames to be masked; a fixed key keeps the bytes sent repeatable.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
  return raw_.Send(frame);
}

bool WsClient::Close() {
  // A masked close frame with a 2-byte payload. The all-zero mask leaves the payload as it is:
  // 0x03e8 is 1000.
  const std::string frame = {static_cast<char>(0x88), static_cast<char>(0x82), 0, 0, 0, 0,
                             static_cast<char>(0x03), static_cast<char>(0xe8)};
  if (!raw_.Send(frame)) return false;
  // Frames still arriving are discarded unparsed, so this doesn't set `CloseCode`.
  return raw_.ReadUntilClose().has_value();
}

bool WsClient::SendClose(int code) {
  const std::string frame = {static_cast<char>(0x88), static_cast<char>(0x82), 0, 0, 0, 0,
                             static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return raw_.Send(frame);
}

// Joins the fragments of one message until a frame has the final bit. Text and binary frames are
// treated alike, and a close or a short read drops the fragments gathered so far.
std::optional<std::string> WsClient::ReadMessage() {
  std::string message;
  for (;;) {
    const std::string h = raw_.ReadExactly(2);
    if (h.size() != 2) return std::nullopt;
    const bool fin = (h[0] & 0x80) != 0;
    const int opcode = h[0] & 0x0f;
    // Drops the mask bit, as server frames come unmasked and no key follows the length.
    std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    if (len >= 126) {
      const std::string ext = raw_.ReadExactly(len == 126 ? 2 : 8);
      if (ext.size() != (len == 126 ? 2u : 8u)) return std::nullopt;
      len = 0;
      for (const char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    const std::string payload = raw_.ReadExactly(static_cast<std::size_t>(len));
    if (payload.size() != len) return std::nullopt;
    if (opcode == 0x8) {
      // The code is big-endian: 0x03, 0xe9 gives 1001. The casts keep bytes above 0x7f from
      // becoming negative.
      closeCode_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                             static_cast<unsigned char>(payload[1])
                                       : -1;
      closeReason_ = payload.size() > 2 ? payload.substr(2) : std::string();
      return std::nullopt;
    }
    // Control frames may come between the fragments of a message, so `message` is kept while they
    // are skipped.
    if (opcode >= 0x8) continue;  // ping or pong: nothing to deliver
    message += payload;
    if (fin) return message;
  }
}

std::optional<EngineMsg> TakeEngineMessage(std::string& stream) {
  if (stream.size() < 16) return std::nullopt;
  std::uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(stream[i]);
  // Leaves `stream` untouched until the whole message is there, so the caller can append more
  // bytes and try again.
  if (stream.size() < 16 + static_cast<std::size_t>(len)) return std::nullopt;
  EngineMsg msg;
  msg.raw = stream.substr(0, 16 + static_cast<std::size_t>(len));
  stream.erase(0, msg.raw.size());
  msg.cmd = static_cast<std::uint8_t>(msg.raw[5]);
  msg.flags = static_cast<std::uint8_t>(msg.raw[6]);
  const auto methodLen = static_cast<unsigned char>(msg.raw[7]);
  // Little-endian, so reading starts at the highest byte, 15, and works down to 8.
  for (int i = 15; i >= 8; --i) msg.seq = (msg.seq << 8) | static_cast<unsigned char>(msg.raw[i]);
  msg.method = msg.raw.substr(16, methodLen);
  msg.body = msg.raw.substr(16 + methodLen);
  return msg;
}

std::optional<EngineMsg> WsClient::ReadEngineMessage() {
  for (;;) {
    // Looks at the buffered bytes first: one WebSocket message may have held several engine
    // messages, and waiting for another could time out. A partial message stays in `stream_` for
    // the next call.
    if (auto msg = TakeEngineMessage(stream_)) return msg;
    auto m = ReadMessage();
    if (!m) return std::nullopt;
    stream_ += *m;
  }
}

std::vector<std::string> LinesWithPrefix(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 tests the start of the line alone, without scanning the
    // rest.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace nubo::testing
