// Costs of a topic's fan-out with and without a history, and of one join that recovers 10,000
// missed publications: every member's send loop runs and writes to a connection that only
// counts, all on one event loop, so the time is the engine's CPU.

#include "bench/micro/null_conn.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "rpc/topic.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace nubo {
namespace {

namespace asio = boost::asio;

struct Node {
  asio::io_context ioc;
  // Send loops waiting for a message are no work to the loop: without this it would stop.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ServerPtr server = NewServer();
  TopicsPtr topics;
  std::vector<ClientPtr> clients;

  explicit Node(std::size_t history) {
    server->Handler->SetSendQueueSize(1 << 16);
    topics = Topics::New(server);
    topics->SetHistory({.size = history});
  }
  ClientPtr Add() {
    auto c = std::make_shared<Client>(std::make_shared<bench::NullConn>(ioc.get_executor()),
                                      DefaultCodec, server->Handler, nullptr);
    c->running = true;
    asio::co_spawn(ioc, c->sendLoop(), asio::detached);
    clients.push_back(c);
    return c;
  }
  // Runs the loop until nothing is left to do: every delivery queued and written.
  void RunUntil(std::uint64_t) {
    while (ioc.poll() > 0) {
    }
  }
  ~Node() {
    for (auto& c : clients) c->Stop();
    ioc.poll();
  }
};

// One publication to 1,000 members (history off: 0, on: its size); time per iteration / 1,000
// is the CPU per delivery.
void BM_TopicFanout(benchmark::State& state) {
  constexpr std::size_t members = 1000;
  Node node(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < members; ++i) {
    if (state.range(0) == 0) {
      node.topics->Subscribe(node.Add(), "room");
    } else {
      node.topics->SubscribeAt(node.Add(), "room", std::nullopt);
    }
  }
  node.RunUntil(state.range(0) == 0 ? 0 : members);  // the state notifies
  const std::string body(100, 'x');
  for (auto _ : state) {
    node.topics->Publish("room", "/message", body);
    node.RunUntil(members);
  }
  if (node.topics->Delivered() < state.iterations() * members) state.SkipWithError("missed");
  state.counters["ns/delivery"] = benchmark::Counter(
      static_cast<double>(state.iterations() * members),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TopicFanout)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

// A member that comes back 10,000 publications behind: the join, the replay queued and written.
void BM_Recover10k(benchmark::State& state) {
  constexpr std::size_t missed = 10000;
  Node node(missed);
  const std::string body(100, 'x');
  for (std::size_t i = 0; i < missed; ++i) node.topics->Publish("room", "/message", body);
  const StreamPosition top = node.topics->Position("room");
  for (auto _ : state) {
    ClientPtr c = node.Add();
    Recovery got;
    node.topics->SubscribeAt(c, "room", StreamPosition{top.offset - missed, top.epoch},
                             [&](const Recovery& r, Error) { got = r; });
    node.RunUntil(missed + 1);
    if (got.missed != missed) state.SkipWithError("not recovered");
    state.PauseTiming();
    c->Stop();
    node.clients.pop_back();
    node.ioc.poll();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Recover10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nubo

BENCHMARK_MAIN();
