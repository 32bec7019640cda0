// deploy/nginx/nubo.conf as shipped, in front of two nubo-chat nodes that share a real
// redis-server: nginx runs unprivileged with its own prefix on free ports, TLS with a
// certificate openssl makes now, clients speak WebSocket through it over TLS.
#include "tests/support/harness.hpp"
#include "tests/support/tls_ws.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nubo::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// The user an unprivileged nginx runs as when the test runs as root.
constexpr uid_t nobody = 65534;

// A file that can't be opened gives an empty string, so this can be used in failure messages
// before a log exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its output in `dir`/`name`.out, stopped by pid; run as `nobody` when
// `unprivileged` and the test is root.
class Process {
 public:
  Process(std::vector<std::string> argv, const fs::path& dir, const std::string& name,
          bool unprivileged = false)
      : out_(dir / (name + ".out")) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The output file is opened before the change of user below, while the process may still
      // write anywhere the test can.
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // `_exit` leaves the child without running the exit handlers or flushing the buffers it
      // copied from the test process.
      if (o < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(o, STDERR_FILENO);
      // The groups must go before the user: once `setuid` has given up root, the process may no
      // longer change them.
      if (unprivileged && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
        ::_exit(126);
      }
      // `execv` wants a null-terminated array of pointers and does not search PATH, so the first
      // argument has to be a full path. The pointers refer to the child's own copy of `argv`.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string Output() const { return readFile(out_); }
  // Polls until the child ends or `limit` passes; on a timeout the child keeps running and the
  // result is empty. The child is polled before the clock is checked, so even a zero limit looks
  // once.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so its status is kept for later calls.
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by a signal is reported as 128 plus its number, as shells do: SIGTERM (15) gives
        // 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  // SIGTERM: nginx's fast shutdown, the nodes' and redis's end.
  void Stop() {
    // Once the child has been reaped, its pid may belong to another process and must not be
    // signalled.
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitExit(5s)) {
      ::kill(pid_, SIGKILL);
      WaitExit(5s);
    }
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// `text` with `from` replaced by `to`, which must occur exactly once: the test notices when
// the shipped configuration changes shape.
void replaceOnce(std::string& text, std::string_view from, std::string_view to) {
  // A failed assertion returns from this helper only: the text stays as it was and the caller goes
  // on.
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "not in deploy/nginx/nubo.conf: " << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << "twice: " << from;
  text.replace(at, from.size(), to);
}

// A chat member through nginx: calls, and the "/message" pushes it receives.
class Member {
 public:
  Member(std::uint16_t port, const fs::path& ca, const std::string& from,
         std::string_view extra = {})
      : ws_(port, ca, from, extra) {}
  TlsWs& Ws() { return ws_; }

  std::string Call(std::string_view method, std::string_view body) { return ws_.Call(method, body); }
  /// The sender of the next pushed message whose text is `text`; empty when none within `limit`.
  std::string FromOf(std::string_view text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto& pushes = ws_.Pushes();
      for (auto it = pushes.begin(); it != pushes.end(); ++it) {
        const json::object o = json::parse(*it).as_object();
        if (o.at("text").as_string() == text) {
          std::string from(o.at("from").as_string());
          pushes.erase(it);
          return from;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      auto m = ws_.ReadEngineMessage(left);
      if (m && m->cmd == 3) pushes.push_back(m->body);
    }
  }

 private:
  TlsWs ws_;
};

// Redis, two chat nodes trusting 127.0.0.1, and nginx with the shipped configuration.
class BehindNginx : public ::testing::Test {
 protected:
  // Starts each part only after the one it depends on accepts connections: Redis, then the nodes,
  // then nginx. Its assertions return from this function only, so tests call it inside
  // `ASSERT_NO_FATAL_FAILURE`.
  void Start(const std::vector<std::string>& nodeFlags = {}) {
    char tmpl[] = "/tmp/nubo-nginx-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // `mkdtemp` makes a directory for its owner alone; the other users need to enter and read it
    // when nginx runs as one of them.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The certificate for "localhost", made now.
    {
      Process openssl({OPENSSL_BINARY, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                       "-keyout", (dir_ / "tls.key").string(), "-out", (dir_ / "tls.crt").string()},
                      dir_, "openssl");
      ASSERT_EQ(openssl.WaitExit(30s), 0) << openssl.Output();
    }
    const std::uint16_t redisPort = FreePort();
    // Empty save rules and no append-only file keep Redis from writing its data to disk.
    redis_ = std::make_unique<Process>(
        std::vector<std::string>{REDIS_SERVER_BINARY, "--port", std::to_string(redisPort), "--bind",
                                 "127.0.0.1", "--save", "", "--appendonly", "no"},
        dir_, "redis");
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(redisPort); }, 10s)) << redis_->Output();
    for (int i = 0; i < 2; ++i) {
      const std::uint16_t port = FreePort();
      std::vector<std::string> argv{NUBO_CHAT_BINARY, "--listen", fmt::format("127.0.0.1:{}", port),
                                    "--broker", fmt::format("redis://127.0.0.1:{}", redisPort),
                                    "--trusted-proxies", "127.0.0.1"};
      argv.insert(argv.end(), nodeFlags.begin(), nodeFlags.end());
      nodes_.push_back(std::make_unique<Process>(argv, dir_, fmt::format("node{}", i)));
      nodePorts_.push_back(port);
      ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }, 10s)) << nodes_.back()->Output();
    }

    std::string site = readFile(fs::path(NUBO_SOURCE_DIR) / "deploy/nginx/nubo.conf");
    port_ = FreePort();
    httpPort_ = FreePort();
    // Ports, upstreams and certificate paths are replaced and the IPv6 listeners dropped; the rest
    // of the shipped file is tested as it is.
    replaceOnce(site, "listen 443 ssl;", fmt::format("listen 127.0.0.1:{} ssl;", port_));
    replaceOnce(site, "listen [::]:443 ssl;\n", "");
    replaceOnce(site, "listen 80;", fmt::format("listen 127.0.0.1:{};", httpPort_));
    replaceOnce(site, "listen [::]:80;\n", "");
    replaceOnce(site, "server 127.0.0.1:8081;", fmt::format("server 127.0.0.1:{};", nodePorts_[0]));
    replaceOnce(site, "server 127.0.0.1:8082;", fmt::format("server 127.0.0.1:{};", nodePorts_[1]));
    replaceOnce(site, "/etc/nginx/tls/chat.example.com.crt", (dir_ / "tls.crt").string());
    replaceOnce(site, "/etc/nginx/tls/chat.example.com.key", (dir_ / "tls.key").string());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // nginx reads it.
    std::ofstream(dir_ / "nubo.conf") << site;
    // Everything nginx writes lives under the prefix, not in /var.
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << fmt::format(
        "worker_processes 1;\npid {0}/nginx.pid;\nlock_file {0}/nginx.lock;\n"
        "error_log {0}/error.log info;\nevents {{ worker_connections 256; }}\n"
        "http {{\n  access_log {0}/access.log;\n  client_body_temp_path {0}/tmp/body;\n"
        "  proxy_temp_path {0}/tmp/proxy;\n  fastcgi_temp_path {0}/tmp/fastcgi;\n"
        "  uwsgi_temp_path {0}/tmp/uwsgi;\n  scgi_temp_path {0}/tmp/scgi;\n"
        "  include {0}/nubo.conf;\n}}\n",
        d);
    // nginx creates the temp directories named in its configuration, but not their parent.
    fs::create_directories(dir_ / "tmp");
    // Done after all the files are written, so that nginx can read the key and create its logs as
    // the other user.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
      for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        ASSERT_EQ(::chown(e.path().c_str(), nobody, nobody), 0);
      }
    }
    // "daemon off" keeps nginx in the foreground; otherwise the process started here would exit
    // and `Stop` would have no pid to signal.
    nginx_ = std::make_unique<Process>(
        std::vector<std::string>{NGINX_BINARY, "-p", d + "/", "-c", d + "/nginx.conf", "-e",
                                 d + "/error.log", "-g", "daemon off;"},
        dir_, "nginx", true);
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port_); }, 10s))
        << nginx_->Output() << readFile(dir_ / "error.log");
  }

  void TearDown() override {
    // Stopped in reverse order of starting, each waited for, and the directory goes last because
    // they write into it.
    nginx_.reset();
    nodes_.clear();
    redis_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string Logs() {
    std::string all = readFile(dir_ / "error.log");
    for (std::size_t i = 0; i < nodes_.size(); ++i) all += nodes_[i]->Output();
    return all;
  }

  // The certificate is self-signed, so it also serves as the authority that clients trust.
  fs::path Ca() const { return dir_ / "tls.crt"; }

  fs::path dir_;
  std::unique_ptr<Process> redis_;
  std::vector<std::unique_ptr<Process>> nodes_;
  std::vector<std::uint16_t> nodePorts_;
  std::unique_ptr<Process> nginx_;
  std::uint16_t port_ = 0;
  std::uint16_t httpPort_ = 0;
};

// Says `text` from `from` until `to` receives it (the nodes subscribe to Redis in the
// background); the sender `to` saw, empty when it never arrived.
std::string sayUntilReceived(Member& from, Member& to, const std::string& text) {
  for (int i = 0; i < 30; ++i) {
    // Each try has its own number, so the sender returned belongs to this try and not to an
    // earlier message that came late. Thirty tries of 300 ms give about nine seconds of waiting.
    const std::string probe = fmt::format("{} {}", text, i);
    if (from.Call("/say", json::serialize(json::object{{"room", "lobby"}, {"text", probe}})) !=
        "0") {
      return {};
    }
    if (std::string who = to.FromOf(probe, 300ms); !who.empty()) return who;
  }
  return {};
}

TEST_F(BehindNginx, CallsAndPushesCrossBothNodesWithEachClientsOwnAddress) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A forged header is the client's own text: nginx appends the address it saw, and that is
  // the one the node takes.
  Member a(port_, Ca(), "127.0.0.2", "X-Forwarded-For: 203.0.113.66\r\n");
  Member b(port_, Ca(), "127.0.0.3");
  ASSERT_EQ(a.Ws().Status(), 101) << a.Ws().Head() << a.Ws().Body() << Logs();
  ASSERT_EQ(b.Ws().Status(), 101) << b.Ws().Head() << b.Ws().Body() << Logs();
  EXPECT_EQ(a.Call("/join", "lobby"), "0");
  EXPECT_EQ(b.Call("/join", "lobby"), "0");

  // least_conn put the two on different nodes: what one says reaches the other through Redis.
  const std::string fromA = sayUntilReceived(a, b, "hello");
  EXPECT_TRUE(fromA.starts_with("127.0.0.2:")) << fromA << "\n" << Logs();
  const std::string fromB = sayUntilReceived(b, a, "hi");
  EXPECT_TRUE(fromB.starts_with("127.0.0.3:")) << fromB << "\n" << Logs();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    EXPECT_EQ(nodes_[i]->Output().find("203.0.113.66"), std::string::npos) << nodes_[i]->Output();
  }

  // The pages come through the same TLS listener, and plain HTTP is sent to it.
  TlsWs page(port_, Ca(), "", {}, "/");
  EXPECT_EQ(page.Status(), 200) << page.Head();
  EXPECT_NE(page.Body().find("<html"), std::string::npos);
  RawClient plain(httpPort_);
  ASSERT_TRUE(plain.Send(GetRequest("/room?x=1")));
  const auto res = plain.ReadResponse();
  ASSERT_TRUE(res);
  // The redirect must keep both the path and the query.
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->Header("Location"), fmt::format("https://localhost/room?x=1"));
}

TEST_F(BehindNginx, PerAddressLimitAppliesToTheForwardedAddress) {
  ASSERT_NO_FATAL_FAILURE(Start({"--max-connections-per-address", "2"}));
  // Two per node for one client address, four in all; the proxy holds more than two
  // connections to each node and is not capped.
  const std::string client = "X-Forwarded-For: 198.51.100.7\r\n";
  std::vector<std::unique_ptr<Member>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Member>(port_, Ca(), "", client));
    ASSERT_EQ(open.back()->Ws().Status(), 101) << i << open.back()->Ws().Head() << Logs();
  }
  Member refused(port_, Ca(), "", client);
  EXPECT_EQ(refused.Ws().Status(), 503) << refused.Ws().Head() << Logs();
  EXPECT_NE(refused.Ws().Body().find("too many connections from this address"), std::string::npos)
      << "the node's refusal, passed on by nginx: " << refused.Ws().Body();
  Member other(port_, Ca(), "", "X-Forwarded-For: 198.51.100.8\r\n");
  EXPECT_EQ(other.Ws().Status(), 101) << other.Ws().Head();
  EXPECT_EQ(other.Call("/join", "lobby"), "0");
  // Without a header of its own, this client is counted under the address nginx saw.
  Member direct(port_, Ca(), "127.0.0.4");
  EXPECT_EQ(direct.Ws().Status(), 101) << direct.Ws().Head();
  // A place comes back when its connection ends.
  open.pop_back();
  // The node learns of the closed connection a little later, so the attempt is repeated; each one
  // that is refused is dropped before the next.
  EXPECT_TRUE(WaitUntil(
      [&] {
        Member again(port_, Ca(), "", client);
        return again.Ws().Status() == 101;
      },
      10s));
}

}  // namespace
}  // namespace nubo::testing
