/*
 * Runs one load scenario against a server and returns its figures as a JSON object, with failures
 * reported in that object. The calling thread resolves and checks the address, starts the I/O
 * threads and steers the run through an atomic phase. Each I/O thread owns its connections and
 * plain counters, and the coroutines on it do the sending, reading and counting. Work that touches
 * a thread's state is posted to that thread. The counters are merged only after every thread has
 * been joined, and that order is what lets them do without locks.
 */
#include "bench/loadgen/scenarios.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/address.hpp"
#include "bench/loadgen/feed.hpp"
#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/proc_stats.hpp"
#include "bench/loadgen/scale.hpp"
#include "bench/loadgen/ws_client.hpp"

namespace nubo::bench {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Steady clock, so differences are unaffected by clock changes. The values are only comparable
// with each other, never with the system-clock stamps from WallNs() that TopicsRunner's delays
// use.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Blocks the whole calling thread, so it belongs in the controlling thread; inside a coroutine it
// would stall every connection of that I/O thread.
void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Keeps three decimals: 1.23456 becomes 1235 / 1000 = 1.235.
double round3(double v) { return std::round(v * 1000) / 1000; }

// Load moves through these phases; only answers and deliveries in kMeasure are counted.
enum Phase : int { kSetup, kWarmup, kMeasure, kDrain, kDone };

// What a connection does once it is upgraded, before the scenario's load starts.
enum class Setup { kNone, kSubscribe, kProve };

constexpr std::string_view kAuthMethod = "/auth";
constexpr std::string_view kNotifyMethod = "/notify";
// A fanout notify with a body of any other length counts as unexpected, but still as delivered.
constexpr size_t kNotifyBodyLen = 597;
// Sent on purpose by the "auth" call: the answer wanted is a refusal, "1" without the error flag,
// while an accepted key gives "0".
constexpr std::string_view kWrongKey = "wrong-key";
constexpr std::string_view kUnknownMethod = "/no-such-method";
// Open-loop load keeps at most this many requests unanswered per connection.
constexpr uint64_t kRateRing = 4096;
// Each tick costs a timer system call; 2,000 a second keeps the pacer cheap and bursts small.
constexpr auto kPacerTick = std::chrono::microseconds(500);
// Deliveries of the window's last cycle may still be arriving when the window closes.
constexpr double kFanoutGrace = 1.5;
// Seconds to wait for the request loops to end after the window; past it the result carries
// "drain_timed_out" and the run is stopped anyway.
constexpr double kDrainBound = 3;

// One connection and its requests in flight, kept by sequence number.
struct Conn {
  std::shared_ptr<WsClient> ws;
  // Send times from nowNs(), indexed like slotSeq by `seq & mask`.
  std::vector<int64_t> sentAt;
  std::vector<uint64_t> slotSeq;  // 0 = free
  // Ring size minus one. The ring is a power of two, so `seq & mask` equals `seq % ring`.
  uint64_t mask = 0;
  // Starts at 1 because 0 marks a free slot.
  uint64_t nextSeq = 1;
  uint64_t outstanding = 0;
  // Highest "/notify" number seen so far; a later one that is not above it is a repeat or out of
  // order.
  uint64_t lastNotify = 0;
};

// Receipts of one "/notify" sequence number over all subscribers.
struct Cycle {
  // Starts at the far end so that the first receipt always replaces it in std::min.
  int64_t first = INT64_MAX;
  int64_t last = 0;
  uint64_t count = 0;
};

// One I/O thread with the connections it serves and its own counters (merged at the end).
struct Shard {
  asio::io_context io{1};
  // Keeps io.run() from returning while there is nothing to do; stopThreads releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::shared_ptr<Conn>> conns;  // every connection made, for closing them all
  std::vector<std::shared_ptr<Conn>> ready;  // the ones that are set up
  // Request to answer for the rpc scenarios; the whole set-up and close of a connection for
  // "connect".
  Histogram latency;
  Histogram lag;  // open loop: how late each request left against its schedule
  uint64_t answered = 0;
  uint64_t unexpected = 0;
  uint64_t errors = 0;
  // Open loop: requests due in the window that were dropped because the connection had failed or
  // its slot was still taken.
  uint64_t notSent = 0;
  int64_t maxLag = 0;
  std::unordered_map<uint64_t, Cycle> cycles;
  std::string firstError;
  // Set once io.run() has returned, which lets stopThreads wait with a time limit before it joins.
  std::atomic<bool> finished{false};
  std::thread thread;
};

// Runs the scenarios whose load comes from this process's own connections, and "fanout", where
// they only listen. An object serves one Run(), since phase and counters are not reset, and it
// keeps a reference to the options, which must outlive it.
class Runner {
 public:
  // "[::1]:8888" for an IPv6 host, as a Host header must write it.
  explicit Runner(const Options& o) : o_(o), hostHeader_(util::JoinHostPort(o.host, o.port)) {}

  json::object Run();

 private:
  // `ring` must be a power of two, or the mask would skip some slots and share others. Size 1 is
  // enough for connections that never use sendCall, as subscribe and prove queue their single
  // request directly.
  std::shared_ptr<Conn> makeConn(Shard& s, uint64_t seed, uint64_t ring) {
    auto c = std::make_shared<Conn>();
    c->ws = std::make_shared<WsClient>(s.io.get_executor(), seed * 0x9E3779B97F4A7C15ull + 1);
    c->sentAt.resize(ring);
    c->slotSeq.resize(ring);
    c->mask = ring - 1;
    return c;
  }

  std::string_view callMethod() const { return o_.call == "auth" ? kAuthMethod : kUnknownMethod; }

  // Queues one request without sending it: the caller ends its batch with Kick(). Returns false
  // while the slot still holds the request one ring earlier. With 4096 slots, request 4097 shares
  // slot 1 with request 1 and is refused until that is answered.
  bool sendCall(Conn& c, int64_t t) {
    uint64_t seq = c.nextSeq;
    uint64_t slot = seq & c.mask;
    if (c.slotSeq[slot] != 0) return false;
    // Advanced only after the slot check, so a refused call uses up no number and the next attempt
    // tests the same slot.
    ++c.nextSeq;
    c.slotSeq[slot] = seq;
    c.sentAt[slot] = t;
    ++c.outstanding;
    c.ws->QueueMessage(kCmdRequest, seq, callMethod(),
                       o_.call == "auth" ? kWrongKey : std::string_view());
    return true;
  }

  // Either call is meant to fail cheaply: a wrong key must give "1" without the error flag, an
  // unknown method the flag and its message.
  bool expectedAnswer(const Incoming& m) const {
    if (m.method != callMethod()) return false;
    if (o_.call == "auth") return !(m.flags & kFlagError) && m.body == "1";
    return (m.flags & kFlagError) && m.body == "method not found";
  }

  // Matches an answer to its request; false when it answers nothing we asked.
  bool takeAnswer(Shard& s, Conn& c, const Incoming& m, int64_t t, int phase) {
    uint64_t slot = m.seq & c.mask;
    // Number 0 is ruled out by itself, since it would match a free slot, which also holds 0.
    if (m.cmd != kCmdResponse || m.seq == 0 || c.slotSeq[slot] != m.seq) {
      ++s.unexpected;
      return false;
    }
    // Freeing the slot leaves sentAt in place, and it is still needed below; it is only
    // overwritten by a later sendCall.
    c.slotSeq[slot] = 0;
    --c.outstanding;
    if (!expectedAnswer(m)) ++s.unexpected;
    // The phase of arrival decides, so a request sent in the warm-up but answered in the window
    // counts. One with the wrong content counts too, besides being unexpected.
    if (phase == kMeasure) {
      ++s.answered;
      s.latency.Add(uint64_t(t - c.sentAt[slot]));
    }
    // True even for wrong content: the request is settled, and rpcLoop must replace it to keep its
    // number in flight.
    return true;
  }

  // Keeps the first text only, as later failures are often consequences of it.
  void noteError(Shard& s, const std::string& text) {
    if (s.firstError.empty()) s.firstError = text.empty() ? "unknown failure" : text;
  }

  // Reads until the answer to `seq` arrives; false when the connection ends first.
  asio::awaitable<bool> awaitAnswer(Conn& c, uint64_t seq, Incoming& answer) {
    // Messages already buffered are looked at before more is read, since the answer may have come
    // in together with others. Anything that is not the answer is dropped.
    bool found = false;
    while (!found) {
      while (!found && c.ws->NextMessage(answer)) {
        found = answer.cmd == kCmdResponse && answer.seq == seq;
      }
      if (!found) {
        bool more = co_await c.ws->ReadSome();
        if (!more) co_return false;
      }
    }
    co_return true;
  }

  // Authenticates with the real key as request 1 and leaves the connection to subscriberLoop.
  // False means that the caller must close it.
  asio::awaitable<bool> subscribe(Shard& s, std::shared_ptr<Conn> c) {
    c->ws->QueueMessage(kCmdRequest, 1, kAuthMethod, o_.key);
    if (!co_await c->ws->Flush()) co_return false;
    Incoming m;
    if (!co_await awaitAnswer(*c, 1, m)) co_return false;
    if ((m.flags & kFlagError) || m.body != "0") {
      noteError(s, "access key refused: answer " + std::string(m.body));
      co_return false;
    }
    // Started only after the answer is in, because awaitAnswer and the loop both read this
    // connection and must not do so at once.
    asio::co_spawn(s.io, subscriberLoop(s, c), asio::detached);
    co_return true;
  }

  // Makes one call and then a full closing handshake. A wrong answer only counts as unexpected;
  // success depends on how the connection ended.
  asio::awaitable<bool> prove(Shard& s, Conn& c) {
    c.ws->QueueMessage(kCmdRequest, 1, callMethod(),
                       o_.call == "auth" ? kWrongKey : std::string_view());
    if (!co_await c.ws->Flush()) co_return false;
    Incoming m;
    if (!co_await awaitAnswer(c, 1, m)) co_return false;
    if (!expectedAnswer(m)) ++s.unexpected;
    // Close as a browser does: the server answers the close frame and ends the TCP connection.
    c.ws->QueueClose(1000);
    if (!co_await c.ws->Flush()) co_return false;
    // Whatever still arrives is discarded until the connection ends. There is no time limit here:
    // a server that never closes is cut off when stopThreads closes the connection.
    while (co_await c.ws->ReadSome()) {
    }
    // A close frame is required unless closeEcho is "optional"; then it is enough that the server
    // was the one to end the connection.
    bool closed =
        c.ws->CloseReceived() || (o_.closeEcho == "optional" && c.ws->EndedByServer());
    if (!closed) noteError(s, "no close frame from the server: " + c.ws->ErrorText());
    c.ws->Close();
    co_return closed;
  }

  // Sets up one connection after another until the shared index runs out, so the number of workers
  // bounds how many set-ups are under way at once. With 100 connections and 8 workers, at most 8
  // are pending.
  asio::awaitable<void> connectWorker(Shard& s, Setup setup, uint64_t ring) {
    for (;;) {
      int i = nextIndex_.fetch_add(1);
      if (i >= o_.conns || phase_.load() == kDone) break;
      int64_t start = nowNs();
      auto c = makeConn(s, uint64_t(i) + 1, ring);
      // A position, not a reference: other workers on this shard add to the vector while this one
      // is suspended, which can move its elements. The entry is made before connecting so that
      // stopThreads can also close an unfinished connection.
      size_t at = s.conns.size();
      s.conns.push_back(c);
      std::string err = co_await c->ws->Connect(endpoint_, hostHeader_);
      bool ok = err.empty();
      if (ok && setup == Setup::kSubscribe) ok = co_await subscribe(s, c);
      if (ok && setup == Setup::kProve) {
        ok = co_await prove(s, *c);
        // Releases the finished connection, so a long connect run does not keep every client until
        // the end; stopThreads skips the empty entry.
        s.conns[at].reset();
      }
      if (ok) {
        if (setup == Setup::kProve) {
          s.latency.Add(uint64_t(nowNs() - start));
        } else {
          s.ready.push_back(c);
        }
        // Raised after the push, so when Run reads this count the shards' lists hold at least that
        // many connections.
        ready_.fetch_add(1);
      } else {
        noteError(s, phase_.load() == kDone ? "not set up before the end of the run"
                                            : c->ws->ErrorText());
        c->ws->Close();
        failed_.fetch_add(1);
      }
    }
  }

  // Closed loop: starts with `inflight` requests and sends a new one for each answer, so the load
  // follows the server's speed. From kDrain on it only collects what is still outstanding.
  asio::awaitable<void> rpcLoop(Shard& s, std::shared_ptr<Conn> c) {
    int64_t t = nowNs();
    for (int i = 0; i < o_.inflight; ++i) sendCall(*c, t);
    c->ws->Kick();
    Incoming m;
    while (c->outstanding > 0 || phase_.load(std::memory_order_relaxed) < kDrain) {
      if (!co_await c->ws->ReadSome()) {
        // In kDone the connection was closed by stopThreads, which is no error.
        if (phase_.load() < kDone) {
          ++s.errors;
          noteError(s, c->ws->ErrorText());
        }
        break;
      }
      t = nowNs();
      int phase = phase_.load(std::memory_order_relaxed);
      while (c->ws->NextMessage(m)) {
        // Only a matched answer earns a new request, otherwise stray messages would raise the
        // number in flight. The new request is stamped with the time of this read, so handling the
        // rest of the batch counts in its latency.
        if (takeAnswer(s, *c, m, t, phase) && phase < kDrain) sendCall(*c, t);
      }
      c->ws->Kick();
    }
    // Reached on every way out of the loop: Run waits for this count to fall to zero.
    activeLoops_.fetch_sub(1);
  }

  // The reading half of the open loop; pacer does the sending on the same thread, so both can use
  // the connection's slots without a lock.
  asio::awaitable<void> answerLoop(Shard& s, std::shared_ptr<Conn> c) {
    Incoming m;
    while (c->outstanding > 0 || phase_.load(std::memory_order_relaxed) < kDrain) {
      if (!co_await c->ws->ReadSome()) {
        // A connection with nothing in flight has its read cancelled when the load ends.
        bool drained = c->outstanding == 0 && phase_.load() >= kDrain;
        if (!drained && phase_.load() < kDone) {
          ++s.errors;
          noteError(s, c->ws->ErrorText());
        }
        break;
      }
      int64_t t = nowNs();
      int phase = phase_.load(std::memory_order_relaxed);
      while (c->ws->NextMessage(m)) takeAnswer(s, *c, m, t, phase);
    }
    activeLoops_.fetch_sub(1);
  }

  // Sends this shard's share of the total rate round-robin over its connections, on a schedule
  // that does not wait for answers.
  asio::awaitable<void> pacer(Shard& s, double rate, int64_t start) {
    asio::steady_timer timer(s.io);
    uint64_t sent = 0;
    size_t next = 0;
    std::vector<Conn*> touched;
    auto due = Clock::now();
    while (phase_.load(std::memory_order_relaxed) < kDrain && !s.ready.empty()) {
      due += kPacerTick;
      auto now = Clock::now();
      // After a stall of more than 10 ms the ticks start again from now instead of firing one by
      // one to catch up. No request is lost by this, as the target below depends on elapsed time
      // and not on ticks.
      if (due < now - std::chrono::milliseconds(10)) due = now;
      timer.expires_at(due);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Latency runs from this tick, not from the scheduled time; the difference is reported
      // separately as pacing lag.
      int64_t t = nowNs();
      int phase = phase_.load(std::memory_order_relaxed);
      if (phase >= kDrain) break;
      // Requests due since `start`, warm-up included: at 10,000 a second, 12.3 ms after the start
      // gives 123, and the loop sends what is missing up to that.
      uint64_t target = uint64_t(double(t - start) * rate / 1e9);
      for (; sent < target; ++sent) {
        if (phase == kMeasure) {
          // Request number 50, counted from 0, is due 5 ms after the start at 10,000 a second. It
          // leaves once the target reaches 51, at 5.1 ms or later, so even a punctual request
          // shows a lag of about one interval.
          int64_t intended = start + int64_t(double(sent) * 1e9 / rate);
          s.maxLag = std::max(s.maxLag, t - intended);
          s.lag.Add(uint64_t(std::max<int64_t>(0, t - intended)));
        }
        Conn& c = *s.ready[next++ % s.ready.size()];
        // A request that cannot be sent is dropped, not retried: both `sent` and `next` have moved
        // on, so the schedule holds and the next connection gets the next request.
        if (c.ws->Failed() || !sendCall(c, t)) {
          if (phase == kMeasure) ++s.notSent;
          continue;
        }
        touched.push_back(&c);
      }
      // Sent after the whole batch is queued, so several requests for one connection can leave
      // together.
      for (Conn* c : touched) c->ws->Kick();
      touched.clear();
    }
    activeLoops_.fetch_sub(1);
  }

  // Runs from set-up to the end and records receipts in every phase; Run picks the cycles of the
  // window afterwards by their times. All notifies from one read share one time.
  asio::awaitable<void> subscriberLoop(Shard& s, std::shared_ptr<Conn> c) {
    Incoming m;
    while (co_await c->ws->ReadSome()) {
      int64_t t = nowNs();
      while (c->ws->NextMessage(m)) {
        if (m.cmd != kCmdNotify || m.method != kNotifyMethod) {
          ++s.unexpected;
          continue;
        }
        // A repeated number is flagged here and still added to its cycle below, so it can also
        // show up as "extra".
        if (m.body.size() != kNotifyBodyLen || m.seq <= c->lastNotify) ++s.unexpected;
        c->lastNotify = std::max(c->lastNotify, m.seq);
        Cycle& cy = s.cycles[m.seq];
        cy.first = std::min(cy.first, t);
        cy.last = std::max(cy.last, t);
        ++cy.count;
      }
    }
    if (phase_.load() < kDone) {
      ++s.errors;
      noteError(s, c->ws->ErrorText());
    }
  }

  // Runs `fn` on each shard's own thread, where it may use the shard's state without locks. It
  // returns before `fn` has run, so `fn` must not refer to locals that may be gone by then.
  void onEachShard(std::function<void(Shard&)> fn) {
    for (auto& s : shards_) {
      Shard* sp = s.get();
      asio::post(sp->io, [sp, fn] { fn(*sp); });
    }
  }

  // Waits until `done` holds or `seconds` pass; false on time-out.
  static bool waitFor(double seconds, const std::function<bool()>& done) {
    // The condition is tested before the clock, so one that already holds succeeds even with zero
    // seconds.
    int64_t end = nowNs() + int64_t(seconds * 1e9);
    while (!done()) {
      if (nowNs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void startThreads() {
    for (int i = 0; i < o_.threads; ++i) {
      auto s = std::make_unique<Shard>();
      // Must come before the thread starts, or run() could find no work and return at once.
      s->guard.emplace(s->io.get_executor());
      // The shard lives behind a unique_ptr, so this address stays valid when the vector grows.
      Shard* sp = s.get();
      s->thread = std::thread([sp] {
        sp->io.run();
        sp->finished = true;
      });
      shards_.push_back(std::move(s));
    }
  }

  void stopThreads() {
    // Set before the connections are closed, so that the loops do not report the ends as errors.
    phase_ = kDone;
    onEachShard([](Shard& s) {
      for (auto& c : s.conns) {
        if (c) c->ws->Close();
      }
      s.guard.reset();
    });
    waitFor(2, [this] {
      return std::all_of(shards_.begin(), shards_.end(),
                         [](auto& s) { return s->finished.load(); });
    });
    for (auto& s : shards_) {
      // Makes run() return on a shard that did not finish in time, so that join does not wait for
      // a connection that never ends.
      s->io.stop();
      s->thread.join();
    }
  }

  const Options& o_;
  // Written before the threads start and only read afterwards, so it needs no lock.
  tcp::endpoint endpoint_;
  std::string hostHeader_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<int> phase_{kSetup};
  // Goes beyond the number of connections, as each worker takes one more index to find out that
  // none is left.
  std::atomic<int> nextIndex_{0};
  std::atomic<int> ready_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> activeLoops_{0};
};

// Goes through address check, connecting, warm-up or settling, window, drain, stop and report in
// that order. With no connection ready the load part is skipped and the window stays zero.
json::object Runner::Run() {
  json::object r;
  r["scenario"] = o_.scenario;
  auto [endpoint, err] = util::Resolve(o_.host, std::to_string(o_.port));
  if (err) {
    r["error"] = "cannot resolve " + o_.host + ": " + err.text();
    return r;
  }
  endpoint_ = endpoint;
  // Refused before any thread exists, so load never leaves this machine.
  if (!endpoint_.address().is_loopback()) {
    r["error"] = o_.host + " is not a loopback address";
    return r;
  }

  const bool isRpc = o_.scenario == "rpc";
  const bool isRate = o_.scenario == "rpc-rate";
  const bool isFanout = o_.scenario == "fanout";
  const bool isConnect = o_.scenario == "connect";
  Setup setup = isFanout ? Setup::kSubscribe : isConnect ? Setup::kProve : Setup::kNone;
  uint64_t ring = 1;
  if (isRate) {
    ring = kRateRing;
  } else if (isRpc) {
    // A power of two with room for twice the load: 5 in flight gives bit_ceil(10) = 16 slots.
    ring = std::bit_ceil(uint64_t(o_.inflight) * 2);
  }

  // Taken before the first connection, as the baseline for the server's memory per connection.
  ProcSample before = SampleProc(o_.pid);
  startThreads();
  int workers = std::min(o_.concurrency, o_.conns);
  int64_t connectStart = nowNs();
  double ownStart = OwnCpuSeconds();
  for (int w = 0; w < workers; ++w) {
    Shard& s = *shards_[size_t(w) % shards_.size()];
    asio::co_spawn(s.io, connectWorker(s, setup, ring), asio::detached);
  }
  bool allSetUp =
      waitFor(o_.timeout, [this] { return ready_.load() + failed_.load() >= o_.conns; });
  // Past the time-out no new connection is started; the scenario runs with the ones it has.
  nextIndex_ = o_.conns;
  int64_t connectEnd = nowNs();
  double ownConnect = OwnCpuSeconds() - ownStart;
  ProcSample afterConnect = SampleProc(o_.pid);

  r["conns"] = o_.conns;
  r["threads"] = o_.threads;
  if (o_.pid) r["server_pid"] = o_.pid;
  if (!allSetUp) r["timed_out"] = true;

  ProcSample windowStart, windowEnd;
  double ownWindow = 0;
  int64_t w0 = 0, w1 = 0;
  int readyCount = ready_.load();

  // Here connecting is the load, so the set-up period itself serves as the window.
  if (isConnect) {
    w0 = connectStart;
    w1 = connectEnd;
    windowStart = before;
    windowEnd = afterConnect;
    ownWindow = ownConnect;
  } else if (readyCount > 0) {
    int64_t loadStart = nowNs();
    if (isRpc || isRate) {
      // Set before the loops are posted; otherwise an early decrement would be overwritten. The
      // open loop adds one pacer per thread: 10 connections on 4 threads give 14. A shard with no
      // connection takes its pacer off again below.
      activeLoops_ = readyCount + (isRate ? o_.threads : 0);
      phase_ = kWarmup;
      double shardRate = o_.rate / double(o_.threads);
      onEachShard([this, isRpc, shardRate, loadStart](Shard& s) {
        for (auto& c : s.ready) {
          asio::co_spawn(s.io, isRpc ? rpcLoop(s, c) : answerLoop(s, c), asio::detached);
        }
        if (!isRpc) {
          if (s.ready.empty()) {
            activeLoops_.fetch_sub(1);
          } else {
            asio::co_spawn(s.io, pacer(s, shardRate, loadStart), asio::detached);
          }
        }
      });
      sleepSeconds(o_.warmup);
    } else {
      // Nothing to start: the subscriber loops have been running since set-up.
      sleepSeconds(o_.settle);
    }
    phase_ = kMeasure;
    w0 = nowNs();
    windowStart = SampleProc(o_.pid);
    double own0 = OwnCpuSeconds();
    sleepSeconds(o_.duration);
    phase_ = kDrain;
    w1 = nowNs();
    windowEnd = SampleProc(o_.pid);
    ownWindow = OwnCpuSeconds() - own0;
    if (isRate) {
      // Answer loops with nothing in flight would wait for bytes that never come.
      onEachShard([](Shard& s) {
        for (auto& c : s.ready) {
          if (c->outstanding == 0) c->ws->Cancel();
        }
      });
    }
    if (isFanout) {
      sleepSeconds(kFanoutGrace);
    } else if (!waitFor(kDrainBound, [this] { return activeLoops_.load() <= 0; })) {
      r["drain_timed_out"] = true;
    }
  }
  stopThreads();

  // Every thread has ended: the shards' counters can be read and merged here.
  Histogram latency, lag;
  uint64_t answered = 0, unexpected = 0, errors = 0, notSent = 0;
  int64_t maxLag = 0;
  std::unordered_map<uint64_t, Cycle> cycles;
  std::string firstError;
  for (auto& s : shards_) {
    latency.Merge(s->latency);
    lag.Merge(s->lag);
    answered += s->answered;
    unexpected += s->unexpected;
    errors += s->errors;
    notSent += s->notSent;
    maxLag = std::max(maxLag, s->maxLag);
    // One notify number reaches subscribers on several shards, so its earliest and latest receipts
    // and its count have to be combined over all of them.
    for (auto& [seq, cy] : s->cycles) {
      Cycle& all = cycles[seq];
      all.first = std::min(all.first, cy.first);
      all.last = std::max(all.last, cy.last);
      all.count += cy.count;
    }
    if (firstError.empty()) firstError = s->firstError;
  }

  double window = double(w1 - w0) / 1e9;
  bool haveCpu = o_.pid && windowStart.ok && windowEnd.ok;
  double serverCpu = haveCpu ? windowEnd.cpuSeconds - windowStart.cpuSeconds : 0;
  r["connected"] = readyCount;
  r["connect_failures"] = failed_.load();
  r["window_s"] = round3(window);

  if (isRpc || isRate) {
    r["call"] = o_.call;
    if (isRpc) r["inflight"] = o_.inflight;
    if (isRate) r["rate"] = o_.rate;
    r["requests"] = answered;
    r["req_per_s"] = window > 0 ? std::round(double(answered) / window) : 0.0;
    r["p50_us"] = round3(double(latency.Quantile(0.5)) / 1e3);
    r["p99_us"] = round3(double(latency.Quantile(0.99)) / 1e3);
    r["p999_us"] = round3(double(latency.Quantile(0.999)) / 1e3);
    r["errors"] = errors;
    r["unexpected"] = unexpected;
    if (isRate) {
      r["not_sent"] = notSent;
      r["pacing_lag_p99_us"] = round3(double(lag.Quantile(0.99)) / 1e3);
      r["pacing_lag_max_ms"] = round3(double(maxLag) / 1e6);
    }
    if (haveCpu) {
      r["server_cpu_s"] = round3(serverCpu);
      if (answered) r["server_cpu_us_per_req"] = round3(serverCpu * 1e6 / double(answered));
    }
  } else if (isFanout) {
    std::vector<double> spreads;
    uint64_t delivered = 0;
    for (auto& [seq, cy] : cycles) {
      // A cycle belongs to the window by its first receipt. One that began earlier is left out
      // whole; one that began just before the end counts in full, late receipts included.
      if (cy.first < w0 || cy.first > w1) continue;
      spreads.push_back(double(cy.last - cy.first) / 1e6);
      delivered += cy.count;
    }
    std::sort(spreads.begin(), spreads.end());
    auto pick = [&](double q) {
      if (spreads.empty()) return 0.0;
      // Nearest rank: the smallest value with at least q of all values at or below it.
      size_t rank = size_t(std::ceil(q * double(spreads.size())));
      // For 150 spreads and q = 0.99, 148.5 rounds up to rank 149, which is index 148.
      size_t i = std::min(spreads.size() - 1, rank > 0 ? rank - 1 : 0);
      return round3(spreads[i]);
    };
    // Each subscriber should get each cycle once: 1,000 subscribers and 10 cycles make 10,000, so
    // 9,990 deliveries leave 10 missed. Only totals are compared, so a loss and a repeat cancel
    // out.
    uint64_t expected = uint64_t(readyCount) * spreads.size();
    r["subscribers"] = readyCount;
    r["cycles"] = spreads.size();
    r["deliveries"] = delivered;
    r["missed"] = expected > delivered ? expected - delivered : 0;
    r["extra"] = delivered > expected ? delivered - expected : 0;
    r["spread_p50_ms"] = pick(0.5);
    r["spread_p99_ms"] = pick(0.99);
    r["spread_max_ms"] = spreads.empty() ? 0.0 : round3(spreads.back());
    r["errors"] = errors;
    r["unexpected"] = unexpected;
    if (haveCpu) {
      r["server_cpu_s"] = round3(serverCpu);
      if (delivered) r["server_cpu_us_per_notify"] = round3(serverCpu * 1e6 / double(delivered));
    }
  } else {
    r["call"] = o_.call;
    r["concurrency"] = workers;
    r["conns_per_s"] = window > 0 ? std::round(double(readyCount) / window) : 0.0;
    // In this scenario the histogram holds set-up times, hence milliseconds.
    r["setup_p50_ms"] = round3(double(latency.Quantile(0.5)) / 1e6);
    r["setup_p99_ms"] = round3(double(latency.Quantile(0.99)) / 1e6);
    r["unexpected"] = unexpected;
    if (haveCpu) {
      r["server_cpu_s"] = round3(serverCpu);
      if (readyCount) r["server_cpu_us_per_conn"] = round3(serverCpu * 1e6 / double(readyCount));
    }
  }
  if (o_.pid && before.ok && afterConnect.ok) {
    r["server_rss_before_kb"] = before.rssKb;
    r["server_rss_after_kb"] = afterConnect.rssKb;
    // Left out for "connect", whose connections are already closed at the second sample. Otherwise
    // 50,000 kB growing to 90,000 kB over 1,000 connections gives 40.
    if (readyCount && !isConnect) {
      r["server_rss_per_conn_kb"] =
          round3(double(afterConnect.rssKb - before.rssKb) / double(readyCount));
    }
  }
  r["loadgen_cpu_s"] = round3(ownWindow);
  if (!firstError.empty()) r["first_error"] = firstError;
  return r;
}


// topics: members of one chat room on one or two nubo-chat nodes, one publisher on the first.
// Each "/message" carries its publish's send time; its delay is kept per node, so the second
// node's figures against the first's are what the trip through the broker adds.
class TopicsRunner {
 public:
  explicit TopicsRunner(const Options& o) : o_(o) {}

  json::object Run() {
    json::object r;
    r["scenario"] = o_.scenario;
    for (int port : {o_.port, o_.port2}) {
      // A port of 0 means that the node is not used.
      if (port == 0) continue;
      auto [ep, err] = util::Resolve(o_.host, std::to_string(port));
      if (err || !ep.address().is_loopback()) {
        r["error"] = "cannot use " + o_.host + ":" + std::to_string(port);
        return r;
      }
      nodes_.push_back(Node{ep, util::JoinHostPort(o_.host, port)});
    }
    for (int i = 0; i < o_.threads; ++i) {
      auto t = std::make_unique<Thread>();
      t->guard.emplace(t->io.get_executor());
      Thread* tp = t.get();
      t->thread = std::thread([tp] { tp->io.run(); });
      threads_.push_back(std::move(t));
    }
    // The publisher is a member too (only members may speak); its own copies are not counted.
    auto publisher = std::make_shared<WsClient>(threads_[0]->io.get_executor(), 7);
    std::promise<std::string> pubReady;
    asio::co_spawn(threads_[0]->io, join(publisher, nodes_[0], pubReady), asio::detached);
    // Waits until the publisher has joined or failed. After a failure nothing is published, but
    // the run still completes and reports the error.
    std::string pubErr = pubReady.get_future().get();

    const int workers = std::min(o_.concurrency, o_.conns);
    for (int w = 0; w < workers; ++w) {
      Thread& t = *threads_[size_t(w) % threads_.size()];
      asio::co_spawn(t.io, connectWorker(t), asio::detached);
    }
    const int64_t setupEnd = nowNs() + int64_t(o_.timeout * 1e9);
    while (ready_.load() + failed_.load() < o_.conns && nowNs() < setupEnd) sleepSeconds(0.01);
    next_ = o_.conns;
    // Each node subscribes to the room's channel in the background.
    sleepSeconds(std::max(o_.settle, 1.0));

    const int pids[2] = {o_.pid, o_.pid2};
    ProcSample before[2] = {SampleProc(pids[0]), SampleProc(pids[1])};
    phase_ = kMeasure;
    const int64_t w0 = nowNs();
    const double period = 1.0 / o_.publishRate;
    uint64_t published = 0;
    if (pubErr.empty()) {
      // Publishes sit in the middle of their periods: at 10 a second for 1 s they are due at 0.05,
      // 0.15 and so on to 0.95 s, which makes 10, each at least half a period from the window's
      // edges.
      for (; double(nowNs() - w0) / 1e9 + period / 2 < o_.duration; ++published) {
        const int64_t due = w0 + int64_t((double(published) + 0.5) * period * 1e9);
        while (nowNs() < due) sleepSeconds(std::min(0.001, double(due - nowNs()) / 1e9));
        // Posted because the publisher's connection belongs to the first thread; `n` is copied
        // since `published` changes meanwhile.
        asio::post(threads_[0]->io, [this, publisher, n = published] { publish(*publisher, n); });
      }
    }
    // Waits out the rest of the window, so the CPU samples span the full duration even if nothing
    // was published.
    sleepSeconds(std::max(0.0, o_.duration - double(nowNs() - w0) / 1e9));
    const int64_t w1 = nowNs();
    ProcSample after[2] = {SampleProc(pids[0]), SampleProc(pids[1])};
    sleepSeconds(kFanoutGrace);
    phase_ = kDone;
    for (auto& t : threads_) {
      Thread* tp = t.get();
      const bool first = tp == threads_[0].get();
      asio::post(tp->io, [tp, publisher, first] {
        for (auto& c : tp->conns) c->ws->Close();
        if (first) publisher->Close();
        tp->guard.reset();
      });
    }
    // There is no forced stop here: a thread ends when its guard is released and its last
    // coroutine has finished.
    for (auto& t : threads_) t->thread.join();

    Histogram delay[2], read[2];
    uint64_t delivered[2] = {0, 0}, members[2] = {0, 0}, unexpected = 0, errors = 0;
    std::string firstError = pubErr;
    for (auto& t : threads_) {
      for (int n = 0; n < 2; ++n) {
        delay[n].Merge(t->delay[n]);
        read[n].Merge(t->read[n]);
        delivered[n] += t->delivered[n];
        members[n] += t->members[n];
      }
      unexpected += t->unexpected;
      errors += t->errors;
      if (firstError.empty()) firstError = t->firstError;
    }
    const double window = double(w1 - w0) / 1e9;
    const uint64_t all = delivered[0] + delivered[1];
    // Each member should receive each publish: 300 + 300 members and 50 publishes make 30,000. The
    // publisher's own copies are in neither figure.
    const uint64_t expected = (members[0] + members[1]) * published;
    r["conns"] = o_.conns;
    r["connected"] = ready_.load();
    r["connect_failures"] = failed_.load();
    r["nodes"] = nodes_.size();
    r["window_s"] = round3(window);
    r["publishes"] = published;
    r["subscribers"] = members[0] + members[1];
    r["deliveries"] = all;
    r["delivered_per_s"] = window > 0 ? std::round(double(all) / window) : 0.0;
    r["missed"] = expected > all ? expected - all : 0;
    r["extra"] = all > expected ? all - expected : 0;
    const char* names[2] = {"local", "remote"};
    for (int n = 0; n < int(nodes_.size()); ++n) {
      r[fmt::format("{}_subscribers", names[n])] = members[n];
      r[fmt::format("{}_p50_ms", names[n])] = round3(double(delay[n].Quantile(0.5)) / 1e6);
      r[fmt::format("{}_p99_ms", names[n])] = round3(double(delay[n].Quantile(0.99)) / 1e6);
      r[fmt::format("{}_read_p50_ms", names[n])] = round3(double(read[n].Quantile(0.5)) / 1e6);
      r[fmt::format("{}_read_p99_ms", names[n])] = round3(double(read[n].Quantile(0.99)) / 1e6);
    }
    if (nodes_.size() == 2) {
      // The difference between two quantiles, not a quantile of differences: 1.8 ms against 1.2 ms
      // gives 0.6, and a faster second node gives a negative value.
      const auto added = [](const Histogram* h, double q) {
        return round3(double(h[1].Quantile(q)) / 1e6 - double(h[0].Quantile(q)) / 1e6);
      };
      r["added_p50_ms"] = added(delay, 0.5);
      r["added_p99_ms"] = added(delay, 0.99);
      r["read_added_p50_ms"] = added(read, 0.5);
      r["read_added_p99_ms"] = added(read, 0.99);
    }
    double cpu = 0;
    bool haveCpu = true;
    for (int n = 0; n < int(nodes_.size()); ++n) {
      // One node without a process id or a good sample drops the CPU figures altogether, as a
      // partial sum would not match the deliveries of both.
      haveCpu = haveCpu && pids[n] && before[n].ok && after[n].ok;
      if (haveCpu) cpu += after[n].cpuSeconds - before[n].cpuSeconds;
    }
    if (haveCpu) {
      r["server_cpu_s"] = round3(cpu);
      if (all) r["server_cpu_us_per_delivery"] = round3(cpu * 1e6 / double(all));
    }
    r["say_errors"] = sayErrors_.load();
    r["errors"] = errors;
    r["unexpected"] = unexpected;
    if (!firstError.empty()) r["first_error"] = firstError;
    return r;
  }

 private:
  static constexpr std::string_view kRoom = "bench";
  struct Node {
    tcp::endpoint ep;
    std::string host;
  };
  struct Member {
    std::shared_ptr<WsClient> ws;
    // Index into nodes_ and into the per-node counters of Thread.
    int node = 0;
  };
  struct Thread {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::shared_ptr<Member>> conns;
    Histogram delay[2];  // publish to arrival in the member's socket
    Histogram read[2];   // publish to this load generator reading it
    uint64_t delivered[2] = {0, 0};
    uint64_t members[2] = {0, 0};
    uint64_t unexpected = 0;
    uint64_t errors = 0;
    std::string firstError;
    std::thread thread;
  };

  asio::awaitable<void> join(std::shared_ptr<WsClient> ws, Node node,
                             std::promise<std::string>& done) {
    std::string err = co_await JoinRoom(*ws, node.ep, node.host, kRoom);
    // Given at once, on success or failure, because Run is blocked on it; the reading below goes
    // on until the connection ends.
    done.set_value(err);
    // Its own messages and the answers to its "/say" are read and dropped.
    Incoming m;
    while (err.empty() && co_await ws->ReadSome()) {
      while (ws->NextMessage(m)) {
        // "0", or with a history the message's place ({"offset": N, "epoch": ...}).
        const bool placed = std::string_view(m.body).starts_with("{\"offset\":");
        if (m.cmd == kCmdResponse && ((m.flags & kFlagError) || (m.body != "0" && !placed))) {
          ++sayErrors_;
        }
      }
    }
  }

  // Runs on the publisher's thread. The stamp is taken here and not at the due time, so a late
  // publish does not add to the measured delay.
  void publish(WsClient& ws, uint64_t n) {
    // About the size of the demonstration's notify body, so per-delivery costs compare.
    const std::string text = FeedText(n, WallNs(), kFeedPadding);
    const std::string body = json::serialize(json::object{{"room", kRoom}, {"text", text}});
    ws.QueueMessage(kCmdRequest, n + 2, "/say", body);
    ws.Kick();
  }

  asio::awaitable<void> connectWorker(Thread& t) {
    for (;;) {
      const int i = next_.fetch_add(1);
      if (i >= o_.conns || phase_.load() == kDone) co_return;
      auto c = std::make_shared<Member>();
      // Takes turns: with two nodes, even indexes go to the first and odd ones to the second.
      c->node = int(size_t(i) % nodes_.size());
      c->ws = std::make_shared<WsClient>(t.io.get_executor(), uint64_t(i) * 0x9E3779B97F4A7C15ull + 11);
      // Stored before joining, so Run can close the connection even while the join is pending.
      t.conns.push_back(c);
      const Node& node = nodes_[size_t(c->node)];
      std::string err = co_await JoinRoom(*c->ws, node.ep, node.host, kRoom);
      if (!err.empty()) {
        if (t.firstError.empty()) t.firstError = err;
        c->ws->Close();
        failed_.fetch_add(1);
        continue;
      }
      ++t.members[c->node];
      ready_.fetch_add(1);
      asio::co_spawn(t.io, member(t, c), asio::detached);
    }
  }

  asio::awaitable<void> member(Thread& t, std::shared_ptr<Member> c) {
    co_await ReadFeed(
        *c->ws,
        [&](const FeedStamp& f, int64_t arrived, int64_t read) {
          // Only what comes before the window is ignored. Late deliveries still count until the
          // connections close, as publishes are made only inside the window.
          if (phase_.load(std::memory_order_relaxed) < kMeasure) return;
          ++t.delivered[c->node];
          // Clamped because the system clock may be set back between the two stamps, and a
          // negative value would turn into a huge unsigned one.
          t.delay[c->node].Add(uint64_t(std::max<int64_t>(0, arrived - f.sentNs)));
          t.read[c->node].Add(uint64_t(std::max<int64_t>(0, read - f.sentNs)));
        },
        [&] { ++t.unexpected; });
    if (phase_.load() < kDone) {
      ++t.errors;
      if (t.firstError.empty()) t.firstError = c->ws->ErrorText();
    }
  }

  const Options& o_;
  std::vector<Node> nodes_;
  std::vector<std::unique_ptr<Thread>> threads_;
  // Only kSetup, kMeasure and kDone occur here; there is no warm-up, and the grace period still
  // runs as kMeasure.
  std::atomic<int> phase_{kSetup};
  std::atomic<int> next_{0};
  std::atomic<int> ready_{0};
  std::atomic<int> failed_{0};
  std::atomic<uint64_t> sayErrors_{0};
};

}  // namespace

json::object RunScenario(const Options& o) {
  if (o.scenario == "topics") return TopicsRunner(o).Run();
  if (o.scenario == "members") return RunMembers(o);
  if (o.scenario == "publish") return RunPublish(o);
  Runner runner(o);
  return runner.Run();
}

}  // namespace nubo::bench
