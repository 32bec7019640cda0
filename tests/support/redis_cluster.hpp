#pragma once
// A Redis Cluster of three masters with a replica each, on free loopback ports, made for one
// test and stopped by pid: `redis-server --cluster-enabled yes` six times, then
// `redis-cli --cluster create`. A node is taken as failed after one second.

#include "tests/support/harness.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nubo::testing {

class RedisCluster {
 public:
  static constexpr std::size_t nodes = 6;

  /// `server` and `cli`: the paths of redis-server and redis-cli.
  RedisCluster(std::string server, std::string cli) : server_(std::move(server)), cli_(std::move(cli)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nubo-cluster-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Six ports in a row, and the cluster bus's six at port + 10000, all free.
    std::uint16_t base = 0;
    while (base == 0) {
      base = FreePort();
      for (std::uint16_t k = 0; k < nodes && base != 0; ++k) {
        if (base > 55000 || !portFree(base + k) || !portFree(base + k + 10000)) base = 0;
      }
    }
    for (std::size_t i = 0; i < nodes; ++i) {
      ports_[i] = static_cast<std::uint16_t>(base + i);
      const auto d = dir_ / std::to_string(ports_[i]);
      std::filesystem::create_directories(d);
      procs_[i] = std::make_unique<Process>(
          std::vector<std::string>{server_, "--port", std::to_string(ports_[i]), "--bind",
                                   "127.0.0.1", "--cluster-enabled", "yes",
                                   "--cluster-config-file", "nodes.conf",
                                   "--cluster-node-timeout", "1000", "--save", "",
                                   "--appendonly", "no"},
          d);
    }
    for (std::size_t i = 0; i < nodes; ++i) {
      EXPECT_TRUE(WaitUntil([&] { return PortAccepts(ports_[i]); }, 10s)) << procs_[i]->Output();
    }
    // The first three are the masters: redis-cli gives them the slots in order.
    std::vector<std::string> create{"--cluster", "create"};
    for (const auto p : ports_) create.push_back(fmt::format("127.0.0.1:{}", p));
    create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
    const auto [status, out] = Cli(create);
    EXPECT_EQ(status, 0) << out << Logs();
    // Up when every node says so.
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto p : ports_) {
        if (Cli({"-p", std::to_string(p), "CLUSTER", "INFO"}).second.find("cluster_state:ok") ==
            std::string::npos) {
          return false;
        }
      }
      return true;
    }, 20s)) << "the cluster did not come up";
    // A replica that has not synchronised with its master cannot take over from it.
    EXPECT_TRUE(WaitUntil([&] {
      for (std::size_t i = nodes / 2; i < nodes; ++i) {
        if (Cli({"-p", std::to_string(ports_[i]), "INFO", "replication"})
                .second.find("master_link_status:up") == std::string::npos) {
          return false;
        }
      }
      return true;
    }, 20s)) << "the replicas did not synchronise\n" << Logs();
  }
  ~RedisCluster() {
    // SIGKILL, which a stopped node takes too.
    for (auto& p : procs_) {
      if (p) p->Kill(SIGKILL);
      p.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  /// "redis-cluster://127.0.0.1:p1,127.0.0.1:p2" (two nodes to start from).
  std::string Url() const {
    return fmt::format("redis-cluster://127.0.0.1:{},127.0.0.1:{}", ports_[0], ports_[1]);
  }

  /// The node that is now master of `key`'s slot: the one that answers EXISTS for it (the
  /// others answer MOVED, a killed one nothing).
  std::optional<std::size_t> MasterOf(const std::string& key) const {
    for (std::size_t i = 0; i < nodes; ++i) {
      if (!procs_[i] || stopped_[i]) continue;
      const auto [status, out] = Cli({"-p", std::to_string(ports_[i]), "EXISTS", key});
      if (status == 0 && !out.empty() && std::isdigit(static_cast<unsigned char>(out[0]))) return i;
    }
    return std::nullopt;
  }

  /// Sends `sig` to node `i` (SIGSTOP: it stalls, its connections stay open).
  void Signal(std::size_t i, int sig) {
    procs_[i]->Signal(sig);
    if (sig == SIGSTOP) stopped_[i] = true;
    if (sig == SIGCONT) stopped_[i] = false;
  }
  void Kill(std::size_t i) {
    procs_[i]->Kill(SIGKILL);
    procs_[i].reset();
  }
  std::uint16_t Port(std::size_t i) const { return ports_[i]; }
  /// The nodes' state and the logs of those still running, for a failure's message.
  std::string Logs() const {
    std::string out;
    for (std::size_t i = 0; i < nodes; ++i) {
      if (!procs_[i]) continue;
      if (out.empty() && !stopped_[i]) out = Cli({"-p", std::to_string(ports_[i]), "CLUSTER", "NODES"}).second;
      out += fmt::format("--- {}\n{}", ports_[i], procs_[i]->Output());
    }
    return out;
  }

  /// redis-cli's exit status and output.
  std::pair<int, std::string> Cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{cli_};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    const auto status = p.WaitExit(30s);
    return {status.value_or(-1), p.Output()};
  }

 private:
  // Nothing listens there, and this process can bind it.
  static bool portFree(std::uint16_t port) {
    if (PortAccepts(port)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string server_, cli_;
  std::filesystem::path dir_;
  std::array<std::uint16_t, nodes> ports_{};
  std::array<std::unique_ptr<Process>, nodes> procs_;
  std::array<bool, nodes> stopped_{};
};

}  // namespace nubo::testing
