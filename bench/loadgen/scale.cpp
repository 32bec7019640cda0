/*
 * Measures how publishes travel from Redis through the nodes to room members, split into two
 * scenarios. The members side joins clients to rooms, writes a ready file and times each publish
 * it reads; the publish side sends numbered, stamped messages into the rooms' Redis channels on a
 * fixed schedule and reads the CPU use of nodes and Redis around it. The number and send time in
 * the message text link the two, so both need the same room and publish counts, and members must
 * have joined before publishing starts. Both poll one stop flag and still return their results
 * when stopped.
 */
#include "bench/loadgen/scale.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/address.hpp"
#include "bench/loadgen/feed.hpp"
#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/proc_stats.hpp"

namespace nubo::bench {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// After the last publish, the time its deliveries get before the nodes' CPU is read.
constexpr double kPublishGrace = 1.5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double round3(double v) { return std::round(v * 1000) / 1000; }

// Quantile q in milliseconds. The histogram answers with the middle of a bucket, so even q = 1 is
// approximate: a largest value of 1,234,567 ns is reported as 1.237 ms.
double ms(const Histogram& h, double q) { return round3(double(h.Quantile(q)) / 1e6); }

// The endpoint of host:port when it is on loopback; else none, with the reason in r["error"].
std::optional<tcp::endpoint> loopback(const std::string& host, int port, json::object& r) {
  auto [ep, err] = util::Resolve(host, std::to_string(port));
  // Tests the resolved address rather than the host text, since a name such as localhost has an
  // address only after resolving.
  if (err || !ep.address().is_loopback()) {
    r["error"] = "cannot use " + host + ":" + std::to_string(port);
    return std::nullopt;
  }
  return ep;
}

// A signal handler may portably write little more than a volatile sig_atomic_t, so it just sets
// this flag. The loops below look at it between sleeps, which means a stop takes effect after the
// current sleep.
volatile std::sig_atomic_t gStop = 0;
extern "C" void onStopSignal(int) { gStop = 1; }

// members: this process's members of the rooms on one node, counting and timing each room's
// publishes as they arrive.
class MembersRunner {
 public:
  explicit MembersRunner(const Options& o) : o_(o) {}

  // Runs in phases: start the I/O threads, connect and join, announce readiness, wait for the
  // deliveries and the stop, close, then merge. While the threads run, this thread reads only the
  // atomic counters; the plain per-thread tallies are read after the join.
  json::object Run() {
    json::object r;
    r["scenario"] = o_.scenario;
    const auto ep = loopback(o_.host, o_.port, r);
    if (!ep) return r;
    ep_ = *ep;
    host_ = util::JoinHostPort(o_.host, o_.port);
    for (const auto& s : o_.sources) sources_.push_back(asio::ip::make_address(s));
    // Installed before the ready file appears, so a SIGTERM sent by whoever waits for that file
    // ends in a report instead of killing the process.
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGINT, onStopSignal);

    // Memory before the first connection, the base for the memory per member reported at the end.
    const ProcSample before = SampleProc(o_.pid);
    for (int i = 0; i < o_.threads; ++i) {
      auto t = std::make_unique<Thread>();
      // Without the guard, run() could return before the first coroutine is spawned, and the
      // thread would end with nothing done.
      t->guard.emplace(t->io.get_executor());
      Thread* tp = t.get();
      t->thread = std::thread([tp] { tp->io.run(); });
      threads_.push_back(std::move(t));
    }
    const auto setupStart = Clock::now();
    // Each worker sets up one connection at a time, so the number of workers is the bound on
    // concurrency. They are dealt out over the threads in turn: 64 workers on 2 threads make 32
    // each.
    for (int w = 0; w < std::min(o_.concurrency, o_.conns); ++w) {
      Thread& t = *threads_[size_t(w) % threads_.size()];
      asio::co_spawn(t.io, connectWorker(t), asio::detached);
    }
    const auto setupBound = setupStart + std::chrono::duration<double>(o_.timeout);
    while (ready_.load() + failed_.load() < o_.conns && Clock::now() < setupBound && !gStop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Puts the counter past the last index, so that after a timeout or stop the workers take no
    // further connection. A setup already under way still runs on.
    next_ = o_.conns;
    const double setupSeconds = seconds(Clock::now() - setupStart);
    const ProcSample joined = SampleProc(o_.pid);
    const int members = ready_.load();
    writeFile(o_.readyFile, members);

    // Every member's share of every room's publishes, then the stop: closing right away would
    // put the closes in the nodes' CPU while the publisher still reads it.
    const uint64_t expected = uint64_t(members) * uint64_t(o_.publishes);
    const auto waitBound = Clock::now() + std::chrono::duration<double>(o_.wait);
    // Taken after the setup, so the reported CPU leaves out the cost of connecting and joining.
    const double own0 = OwnCpuSeconds();
    std::string ended = "wait bound";
    bool complete = false;
    while (!gStop && Clock::now() < waitBound) {
      // A member sits in one room only, so the number of rooms does not matter: 1000 members and
      // 10 publishes per room make 10000 deliveries. The flag keeps the done file from being
      // written again on later turns.
      if (!complete && delivered_.load() >= expected) {
        complete = true;
        writeFile(o_.doneFile, members);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Looks at the count once more for deliveries since the last poll. SIGTERM is the usual end of
    // a finished run, so completeness is tested before the stop.
    if (complete || delivered_.load() >= expected) {
      ended = "complete";
    } else if (gStop) {
      ended = "stopped";
    }
    const double ownCpu = OwnCpuSeconds() - own0;
    // Must be set before the closes: member() counts a feed that ends while this is false as an
    // error.
    stopping_ = true;
    for (auto& t : threads_) {
      Thread* tp = t.get();
      // The closing runs on the thread that owns the connections, so they need no lock. Dropping
      // the guard lets run() return once the remaining coroutines have finished, and the join
      // below waits for that.
      asio::post(tp->io, [tp] {
        for (auto& c : tp->conns) c->ws->Close();
        tp->guard.reset();
      });
    }
    for (auto& t : threads_) t->thread.join();

    Histogram arrival, read;
    uint64_t delivered = 0, repeated = 0, unexpected = 0, errors = 0;
    std::string firstError;
    for (auto& t : threads_) {
      arrival.Merge(t->arrival);
      read.Merge(t->read);
      delivered += t->delivered;
      repeated += t->repeated;
      unexpected += t->unexpected;
      errors += t->errors;
      if (firstError.empty()) firstError = t->firstError;
    }
    r["port"] = o_.port;
    r["conns"] = o_.conns;
    r["connected"] = members;
    r["connect_failures"] = failed_.load();
    r["setup_s"] = round3(setupSeconds);
    r["topics"] = o_.topics;
    r["publishes"] = o_.publishes;
    r["deliveries"] = delivered;
    // The counts are unsigned, so a plain subtraction would wrap to a huge number if more arrived
    // than expected.
    r["missed"] = expected > delivered ? expected - delivered : 0;
    r["repeated"] = repeated;
    r["unexpected"] = unexpected;
    r["errors"] = errors;
    r["ended"] = ended;
    r["arrival_p50_ms"] = ms(arrival, 0.5);
    r["arrival_p99_ms"] = ms(arrival, 0.99);
    r["arrival_max_ms"] = ms(arrival, 1);
    r["read_p50_ms"] = ms(read, 0.5);
    r["read_p99_ms"] = ms(read, 0.99);
    if (o_.pid && before.ok && joined.ok) {
      r["node_pid"] = o_.pid;
      r["node_rss_before_kb"] = before.rssKb;
      r["node_rss_joined_kb"] = joined.rssKb;
      if (members) {
        // For example, growth from 100000 to 350000 kB with 10000 members gives 25 kB each.
        r["node_rss_per_member_kb"] = round3(double(joined.rssKb - before.rssKb) / members);
      }
    }
    r["loadgen_cpu_s"] = round3(ownCpu);
    if (!firstError.empty()) r["first_error"] = firstError;
    return r;
  }

 private:
  struct Member {
    std::shared_ptr<WsClient> ws;
    // Starts at -1 because publish numbers start at 0, so the first one counts as new.
    int64_t last = -1;  // the newest publish number this member has had
  };
  // One I/O thread with its connections and tallies. Only that thread touches them while it runs,
  // which is why the counters are not atomic.
  struct Thread {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::shared_ptr<Member>> conns;
    Histogram arrival;  // publish to arrival in the member's socket (the kernel's stamp)
    Histogram read;     // publish to this process reading it
    uint64_t delivered = 0;
    uint64_t repeated = 0;  // a number not after the member's last: repeated or out of order
    uint64_t unexpected = 0;
    uint64_t errors = 0;
    std::string firstError;
    std::thread thread;
  };

  // Written whole under another name first, so a reader never sees half of it.
  void writeFile(const std::string& path, int members) {
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    {
      // The inner block closes the stream, and so flushes it, before the rename makes the file
      // visible under its final name.
      std::ofstream f(tmp);
      f << fmt::format("{{\"connected\":{},\"connect_failures\":{}}}\n", members, failed_.load());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
  }

  // The workers of all threads draw indexes from one atomic counter, so each connection is set up
  // once. A failed one is counted and not tried again.
  asio::awaitable<void> connectWorker(Thread& t) {
    for (;;) {
      const int i = next_.fetch_add(1);
      if (i >= o_.conns || stopping_.load()) co_return;
      auto c = std::make_shared<Member>();
      c->ws = std::make_shared<WsClient>(t.io.get_executor(),
                                         uint64_t(i) * 0x9E3779B97F4A7C15ull + 13);
      // Listed before it connects, so the shutdown can also close a connection that is still being
      // set up.
      t.conns.push_back(c);
      std::string err;
      // Sources go round by index: with 3 addresses, connection 4 takes the second. One source
      // address has at most 65535 ports towards the same server port, so more addresses allow more
      // connections.
      if (!sources_.empty()) err = c->ws->BindSource(sources_[size_t(i) % sources_.size()]);
      if (err.empty()) err = co_await JoinRoom(*c->ws, ep_, host_, RoomName(o_.topics, i % o_.topics));
      if (!err.empty()) {
        if (t.firstError.empty()) t.firstError = err;
        c->ws->Close();
        failed_.fetch_add(1);
        continue;
      }
      ready_.fetch_add(1);
      asio::co_spawn(t.io, member(t, c), asio::detached);
    }
  }

  // Takes the pointer by value so that the coroutine frame keeps the member alive while it reads.
  // It runs until the connection ends.
  asio::awaitable<void> member(Thread& t, std::shared_ptr<Member> c) {
    const uint64_t publishes = uint64_t(o_.publishes);
    co_await ReadFeed(
        *c->ws,
        [&](const FeedStamp& f, int64_t arrived, int64_t read) {
          // Numbers run from 0 to publishes - 1, so with 10 publishes a 10 cannot belong to this
          // run.
          if (f.n >= publishes) {
            ++t.unexpected;
          } else if (int64_t(f.n) <= c->last) {
            ++t.repeated;
          } else {
            c->last = int64_t(f.n);
            ++t.delivered;
            // Relaxed order is enough, as the waiting thread only compares this total and reads
            // the other tallies after the join.
            delivered_.fetch_add(1, std::memory_order_relaxed);
            // The system clock can be set back between the two stamps; without the floor at 0, a
            // negative difference would turn into a huge unsigned latency.
            t.arrival.Add(uint64_t(std::max<int64_t>(0, arrived - f.sentNs)));
            t.read.Add(uint64_t(std::max<int64_t>(0, read - f.sentNs)));
          }
        },
        [&] { ++t.unexpected; });
    if (!stopping_.load()) {
      ++t.errors;
      if (t.firstError.empty()) t.firstError = c->ws->ErrorText();
    }
  }

  const Options& o_;
  tcp::endpoint ep_;
  std::string host_;
  std::vector<asio::ip::address> sources_;
  // Held by pointer because the running threads and coroutines keep the address of their Thread
  // while this vector grows.
  std::vector<std::unique_ptr<Thread>> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_{0};
  std::atomic<int> ready_{0};
  std::atomic<int> failed_{0};
  std::atomic<uint64_t> delivered_{0};
};

// A blocking connection to Redis: the publisher has nothing else to wait for.
class RedisLink {
 public:
  // Returns an empty text on success. No-delay sends each small command at once instead of holding
  // it back to join it with later data.
  std::string Connect(const tcp::endpoint& ep) {
    boost::system::error_code ec;
    sock_.connect(ep, ec);
    if (!ec) sock_.set_option(tcp::no_delay(true), ec);
    return ec ? "redis: connect: " + ec.message() : "";
  }

  // Sends one command and reads its reply into `reply`; false when the link failed.
  bool Call(const std::vector<std::string_view>& args, std::string& reply) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(RespCommand(args)), ec);
    while (!ec) {
      // Parses before reading, since a reply may arrive in pieces or already be buffered. Zero
      // means more bytes are needed; bytes past the reply stay in in_ for the next call.
      const size_t used = RespReply(in_, reply);
      if (used) {
        in_.erase(0, used);
        return true;
      }
      char buf[16384];
      const size_t n = sock_.read_some(asio::buffer(buf), ec);
      in_.append(buf, n);
    }
    // The leading '-' gives a broken link the same shape as an error reply from Redis, so callers
    // can report both alike.
    reply = "-" + ec.message();
    return false;
  }

 private:
  asio::io_context io_{1};
  tcp::socket sock_{io_};
  std::string in_;
};

// Takes three CPU readings per process: the first two enclose the idle span, and the second and
// the last enclose the publishing with its grace time. The vectors quiet and before run parallel
// to nodePids.
json::object runPublish(const Options& o) {
  json::object r;
  r["scenario"] = o.scenario;
  const auto ep = loopback(o.host, o.redisPort, r);
  if (!ep) return r;
  RedisLink redis;
  if (std::string e = redis.Connect(*ep); !e.empty()) {
    r["error"] = e;
    return r;
  }
  std::vector<std::string> rooms, channels;
  for (int k = 0; k < o.topics; ++k) {
    rooms.push_back(RoomName(o.topics, k));
    channels.push_back("nubo:" + rooms.back());
  }

  // A quiet second first: what the nodes and Redis spend with their members and nothing sent.
  std::vector<ProcSample> quiet;
  for (int pid : o.nodePids) quiet.push_back(SampleProc(pid));
  const ProcSample redisQuiet = SampleProc(o.redisPid);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.quiet));
  std::vector<ProcSample> before;
  for (int pid : o.nodePids) before.push_back(SampleProc(pid));
  const ProcSample redisBefore = SampleProc(o.redisPid);
  // Redis's memory and subscriptions with every member in place.
  if (redisBefore.ok) r["redis_rss_kb"] = redisBefore.rssKb;
  std::string info;
  // A failed INFO costs only these three figures; the run goes on without them.
  if (redis.Call({"INFO"}, info) && !info.starts_with('-')) {
    for (const char* field : {"used_memory", "pubsub_channels", "connected_clients"}) {
      const std::string v = InfoField(info, field);
      if (!v.empty()) r[fmt::format("redis_{}", field)] = std::atoll(v.c_str());
    }
  }
  const auto w0 = Clock::now();
  const auto period = std::chrono::duration<double>(o.period);
  uint64_t published = 0, refused = 0, receivers = 0;
  int64_t minReceivers = INT64_MAX, maxReceivers = 0;
  double maxLate = 0;
  std::string reply, firstError;
  bool linked = true;
  for (int n = 0; n < o.publishes && linked && !gStop; ++n) {
    for (int k = 0; k < o.topics && linked && !gStop; ++k) {
      // Spreads the rooms evenly over each period: with 4 rooms and 2 seconds, round 0 is due at
      // 0.25, 0.75, 1.25 and 1.75 s, and round 1 starts at 2.25 s. Times count from w0, so one
      // late publish does not shift the later ones.
      const auto due = w0 + std::chrono::duration_cast<Clock::duration>(
                                period * (n + (k + 0.5) / o.topics));
      std::this_thread::sleep_until(due);
      maxLate = std::max(maxLate, seconds(Clock::now() - due));
      // The send time is taken after the sleep, so a late start shows in the lateness figure and
      // not in the members' latencies.
      const std::string body = json::serialize(json::object{
          {"room", rooms[size_t(k)]},
          {"from", "bench"},
          {"text", FeedText(uint64_t(n), WallNs(), kFeedPadding)}});
      const std::string payload = BrokerEnvelope("/message", body);
      linked = redis.Call({"PUBLISH", channels[size_t(k)], payload}, reply);
      // An error reply skips this publish only, while a broken link also ends both loops through
      // linked.
      if (!linked || reply.starts_with('-')) {
        ++refused;
        if (firstError.empty()) firstError = "PUBLISH: " + reply;
        continue;
      }
      // Redis answers with the subscribers it handed the message to: here, the nodes.
      const int64_t got = std::atoll(reply.c_str());
      ++published;
      receivers += uint64_t(got);
      minReceivers = std::min(minReceivers, got);
      maxReceivers = std::max(maxReceivers, got);
    }
  }
  const double window = seconds(Clock::now() - w0);
  std::this_thread::sleep_for(std::chrono::duration<double>(kPublishGrace));
  // The span the CPU figures cover: the publishing and the grace after it.
  r["cpu_window_s"] = round3(seconds(Clock::now() - w0));
  double nodesCpu = 0, nodesIdle = 0;
  // The sum over the nodes is reported only if each node could be read before and after; a node's
  // own figures need just its own two readings.
  bool haveCpu = !o.nodePids.empty();
  for (size_t i = 0; i < o.nodePids.size(); ++i) {
    const ProcSample after = SampleProc(o.nodePids[i]);
    haveCpu = haveCpu && before[i].ok && after.ok;
    if (!before[i].ok || !after.ok) continue;
    const double cpu = after.cpuSeconds - before[i].cpuSeconds;
    nodesCpu += cpu;
    if (quiet[i].ok) {
      // CPU seconds per second of idling, added up over the nodes: 0.02 s spent in 2 quiet seconds
      // adds 0.01, reported as 10 ms per second.
      nodesIdle += (before[i].cpuSeconds - quiet[i].cpuSeconds) / o.quiet;
    }
    r[fmt::format("node{}_cpu_s", i + 1)] = round3(cpu);
    r[fmt::format("node{}_rss_kb", i + 1)] = after.rssKb;
  }
  const ProcSample redisAfter = SampleProc(o.redisPid);

  r["topics"] = o.topics;
  r["rounds"] = o.publishes;
  r["period_s"] = o.period;
  r["window_s"] = round3(window);
  r["publishes"] = published;
  r["publish_errors"] = refused;
  r["publish_late_max_ms"] = round3(maxLate * 1e3);
  r["receivers"] = receivers;
  // With nothing published, the minimum still holds its INT64_MAX start value, so 0 is reported
  // instead.
  r["receivers_min"] = published ? minReceivers : 0;
  r["receivers_max"] = maxReceivers;
  if (haveCpu) {
    r["nodes_cpu_s"] = round3(nodesCpu);
    r["nodes_idle_cpu_ms_per_s"] = round3(nodesIdle * 1e3);
  }
  if (o.redisPid && redisBefore.ok && redisAfter.ok) {
    const double cpu = redisAfter.cpuSeconds - redisBefore.cpuSeconds;
    r["redis_cpu_s"] = round3(cpu);
    if (redisQuiet.ok) {
      r["redis_idle_cpu_ms_per_s"] =
          round3((redisBefore.cpuSeconds - redisQuiet.cpuSeconds) * 1e3 / o.quiet);
    }
    // The idle share is not taken off: 0.05 s over 100 publishes gives 500 us each, and 250 us per
    // receiver when two nodes got every one.
    if (published) r["redis_cpu_us_per_publish"] = round3(cpu * 1e6 / double(published));
    if (receivers) r["redis_cpu_us_per_receiver"] = round3(cpu * 1e6 / double(receivers));
  }
  if (!firstError.empty()) r["first_error"] = firstError;
  return r;
}

}  // namespace

// Returns an empty text once the member is in the room and its arrivals are stamped, else the
// reason. The caller closes the connection on failure.
asio::awaitable<std::string> JoinRoom(WsClient& ws, const tcp::endpoint& ep,
                                      std::string_view hostHeader, std::string_view room) {
  std::string err = co_await ws.Connect(ep, hostHeader);
  if (!err.empty()) co_return err;
  ws.QueueMessage(kCmdRequest, 1, "/join", room);
  if (!co_await ws.Flush()) co_return ws.ErrorText();
  Incoming m;
  for (;;) {
    while (ws.NextMessage(m)) {
      // Other messages can come in ahead of the answer to /join, which is known by its sequence
      // number 1; they are dropped here and not counted.
      if (m.cmd != kCmdResponse || m.seq != 1) continue;
      if ((m.flags & kFlagError) || m.body != "0") co_return "/join: " + std::string(m.body);
      if (!ws.StampArrivals()) co_return "cannot stamp arrivals (SO_TIMESTAMPNS)";
      co_return "";
    }
      if (!co_await ws.ReadSome()) co_return ws.ErrorText();
  }
}

json::object RunMembers(const Options& o) { return MembersRunner(o).Run(); }

json::object RunPublish(const Options& o) {
  std::signal(SIGTERM, onStopSignal);
  std::signal(SIGINT, onStopSignal);
  return runPublish(o);
}

}  // namespace nubo::bench
