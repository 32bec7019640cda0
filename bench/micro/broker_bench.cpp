// The Redis broker's cost per publication carried to another node: two brokers on one event
// loop and a real redis-server (started here, on NUBO_BENCH_REDIS_PORT or 6391); one
// publishes, the other receives. The time per publication is this process's CPU for both ends
// (Redis's own CPU is not in it).
//   broker_bench [--benchmark_...]   (redis-server on the PATH)

#include "rpc/extension/broker/redis/broker.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nubo {
namespace {

namespace asio = boost::asio;

std::uint16_t benchPort() {
  const char* p = std::getenv("NUBO_BENCH_REDIS_PORT");
  return static_cast<std::uint16_t>(p != nullptr ? std::atoi(p) : 6391);
}

// A redis-server for the run, stopped by pid at exit.
struct RedisServer {
  pid_t pid = -1;
  explicit RedisServer(std::uint16_t port) {
    std::vector<std::string> args{"redis-server", "--port", std::to_string(port), "--bind",
                                  "127.0.0.1", "--save", "", "--appendonly", "no", "--logfile", "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid = -1;
      return;
    }
    for (int i = 0; i < 100; ++i) {
      asio::io_context ioc;
      asio::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RedisServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// One publication of a 100-byte body from one broker, received by the other.
void BM_BrokerPublishToAnotherNode(benchmark::State& state) {
  static RedisServer redis(benchPort());
  if (redis.pid <= 0) {
    state.SkipWithError("redis-server could not be started");
    return;
  }
  asio::io_context ioc;
  redis::Options opts;
  opts.port = benchPort();
  auto from = redis::Broker::New(ioc.get_executor(), opts);
  auto to = redis::Broker::New(ioc.get_executor(), opts);
  std::uint64_t got = 0;
  from->Attach([](auto, auto, auto) {});
  to->Attach([&got](auto, auto, auto) { ++got; });
  from->Start();
  to->Start();
  to->Watch("room");
  const std::vector<std::uint8_t> body(100, 'b');
  // Up, and the subscription made: a probe arrives.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got == 0 && std::chrono::steady_clock::now() < until) {
    if (from->Connected()) from->Publish("room", "/message", body);
    ioc.run_for(std::chrono::milliseconds(20));
  }
  if (got == 0) {
    state.SkipWithError("no publication arrived");
    return;
  }
  const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const std::uint64_t want = got + batch;
    // Published in steps, as a node's members would, so that no publication is dropped for
    // too many in flight.
    for (std::uint64_t i = 0; i < batch; ++i) {
      from->Publish("room", "/message", body);
      if (i % 256 == 255) ioc.poll();
    }
    while (got < want) {
      if (ioc.run_one_for(std::chrono::seconds(2)) == 0) {
        state.SkipWithError("a publication went missing");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(batch));
  from->Stop();
  to->Stop();
  ioc.run_for(std::chrono::milliseconds(50));
  if (from->Dropped() != 0) state.SkipWithError("publications were dropped");
}
BENCHMARK(BM_BrokerPublishToAnotherNode)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nubo

BENCHMARK_MAIN();
