// Costs of building and dispatching a small request, with the heap allocations each makes
// (counted by the replaced global operator new below).

#include "bench/micro/null_conn.hpp"
#include "base/budget.hpp"
#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "rpc/handler.hpp"
#include "rpc/proto.hpp"
#include "rpc/util/reader.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <new>

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace nubo {
namespace {

namespace asio = boost::asio;

// Runs `body` once per benchmark iteration inside a coroutine on an io_context, the way the
// receive loop runs dispatch, and reports the allocations per iteration.
template <class Body>
void runDispatch(benchmark::State& state, Body body) {
  asio::io_context ioc;
  auto handler = NewHandler();
  handler->Handle("/auth", [](Context& c) -> asio::awaitable<void> { co_await c.Write(0); });
  handler->Handle("/quiet", [](Context&) -> asio::awaitable<void> { co_return; });
  auto client = std::make_shared<Client>(std::make_shared<bench::NullConn>(ioc.get_executor()),
                                         DefaultCodec, handler, nullptr);
  client->running = true;
  auto request = newMessage(CmdRequest, "/auth", "qzj", false, false, 5, nullptr, nullptr);
  std::size_t counted = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Warm Asio's per-thread recycling of coroutine frames.
        for (int i = 0; i < 16; ++i) {
          co_await body(*handler, client, request);
          client->chSend.try_receive([](auto, auto) {});
        }
        const std::size_t before = allocations.load();
        for (auto _ : state) {
          co_await body(*handler, client, request);
          client->chSend.try_receive([](auto, auto) {});
        }
        counted = allocations.load() - before;
      },
      asio::detached);
  ioc.run();
  client->Stop();
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(counted) / static_cast<double>(state.iterations()));
}

// A received request dispatched to "/auth", which answers 0 into the send queue.
void BM_Dispatch(benchmark::State& state) {
  runDispatch(state, [](Handler& h, ClientPtr c, MessagePtr req) { return h.OnMessage(c, req); });
}
BENCHMARK(BM_Dispatch);

// A request whose handler answers nothing: the Context is the only allocation.
void BM_DispatchNoAnswer(benchmark::State& state) {
  auto quiet = newMessage(CmdRequest, "/quiet", "", false, false, 5, nullptr, nullptr);
  runDispatch(state,
              [quiet](Handler& h, ClientPtr c, MessagePtr) { return h.OnMessage(c, quiet); });
}
BENCHMARK(BM_DispatchNoAnswer);

// Building the request (newMessage) and dispatching it.
void BM_NewMessageAndDispatch(benchmark::State& state) {
  runDispatch(state, [](Handler& h, ClientPtr c, MessagePtr) {
    return h.OnMessage(c,
                       newMessage(CmdRequest, "/auth", "qzj", false, false, 5, nullptr, nullptr));
  });
}
BENCHMARK(BM_NewMessageAndDispatch);

// One pushed message written by the send loop: a task of its own for every message.
void BM_PushAndSend(benchmark::State& state) {
  asio::io_context ioc;
  auto conn = std::make_shared<bench::NullConn>(ioc.get_executor());
  // Only the send loop runs: nothing is read.
  auto client = std::make_shared<Client>(conn, DefaultCodec, NewHandler(), nullptr);
  client->running = true;
  asio::co_spawn(ioc, client->sendLoop(), asio::detached);
  auto msg = newMessage(CmdNotify, "/notify", "payload", false, false, 1, nullptr, nullptr);
  std::size_t counted = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto once = [&]() -> asio::awaitable<void> {
          const std::size_t before = conn->writes;
          co_await client->PushMsg(msg, TimeZero);
          while (conn->writes == before) co_await asio::post(ioc, asio::use_awaitable);
        };
        for (int i = 0; i < 16; ++i) co_await once();
        const std::size_t before = allocations.load();
        for (auto _ : state) co_await once();
        counted = allocations.load() - before;
        client->Stop();
      },
      asio::detached);
  ioc.run();
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(counted) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PushAndSend);

// A connection whose input is the same request over and over, already buffered: `Recv` takes
// each one straight out of it, as from a WebSocket connection's message buffer.
class RepeatConn final : public StreamConn {
 public:
  RepeatConn(asio::any_io_executor ex, std::span<const std::uint8_t> msg)
      : ex_(ex), msg_(msg.begin(), msg.end()) {}
  bool BuffersInput() const noexcept override { return true; }
  bool TryReadFull(std::span<std::uint8_t> b) noexcept override {
    if (pos_ + b.size() > msg_.size()) return false;
    std::memcpy(b.data(), msg_.data() + pos_, b.size());
    pos_ = (pos_ + b.size()) % msg_.size();
    return true;
  }
  std::size_t Buffered() const noexcept override { return msg_.size() - pos_; }
  asio::awaitable<IoResult> Read(std::span<std::uint8_t>) override {
    co_return IoResult{0, ErrEOF};
  }
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> b) override {
    co_return IoResult{b.size(), Error()};
  }
  Error Close() override { return Error(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::vector<std::uint8_t> msg_;
  std::size_t pos_ = 0;
};

// Receiving one small request (its header, then its body) from a buffered connection; with an
// argument of 1, under an input budget (a body at hand whole is not charged).
void BM_Recv(benchmark::State& state) {
  asio::io_context ioc;
  auto request = newMessage(CmdRequest, "/auth", "qzj", false, false, 5, nullptr, nullptr);
  auto handler = NewHandler();
  if (state.range(0) != 0) handler->SetIncomingBudget(std::make_shared<util::InputBudget>(1 << 20));
  auto client = std::make_shared<Client>(
      std::make_shared<RepeatConn>(ioc.get_executor(), request->Buffer), DefaultCodec, handler,
      nullptr);
  client->initReader();
  std::size_t counted = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 16; ++i) co_await handler->Recv(*client);
        const std::size_t before = allocations.load();
        for (auto _ : state) {
          auto [msg, err] = co_await handler->Recv(*client);
          benchmark::DoNotOptimize(msg);
          if (err) state.SkipWithError("receive failed");
        }
        counted = allocations.load() - before;
      },
      asio::detached);
  ioc.run();
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(counted) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Recv)->Arg(0)->Arg(1);

// Building one message alone.
void BM_NewMessage(benchmark::State& state) {
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        newMessage(CmdNotify, "/notify", "payload", false, false, 1, nullptr, nullptr));
  }
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NewMessage);

}  // namespace
}  // namespace nubo

BENCHMARK_MAIN();
