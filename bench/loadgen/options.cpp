/*
 * Turns the command line into the settings of one run, or ends the process with the usage text.
 * Parse takes the scenario first, then name and value pairs, and last fills the defaults that
 * depend on the scenario, the descriptor limit or the environment. Bad input does not come back as
 * an error: the helper that reports it exits, so code after a failed check never runs. The highest
 * connection count follows the descriptor limit at the time of the call, which is why main raises
 * that limit first.
 */
#include "bench/loadgen/options.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace nubo::bench {

namespace {

constexpr const char* kUsage =
    R"(usage: nubo-loadgen SCENARIO [options]
scenarios:
  rpc        C connections each keeping P requests in flight for D seconds after a warm-up
  rpc-rate   the same call at a fixed total rate (open loop)
  fanout     N connections subscribe with "/auth"; every "/notify" for D seconds is timed
  connect    N connections set up with bounded concurrency, each proven by one call
  topics     N members of one nubo-chat room, spread over --port and --port2; one "/say" per
             1/R seconds, each "/message" timed from its publish to its arrival in the
             member's socket (the kernel's stamp) and to its read, per node
options:
  --host 127.0.0.1   --port 8888         loopback addresses only
  --conns N          connections (rpc 64, rpc-rate 64, fanout 10000, connect 10000)
  --inflight P       requests in flight per connection (16)
  --duration D       measured seconds (5)          --warmup W   seconds before it (1)
  --call auth|notfound   "/auth" with a wrong key, or an unregistered method (auth)
  --rate R           total requests per second for rpc-rate (20000)
  --concurrency K    connections being set up at once (64)
  --key K            the right access key for fanout (NUBO_ACCESS_KEY, else qzj)
  --pid PID          the server's process: CPU time and memory from /proc
  --threads T        I/O threads, 1 or 2 (1)
  --timeout S        bound on setting up all connections (60)
  --settle S         pause between the last subscription and the fanout window (0.3)
  --close-echo required|optional   connect: the server answers the close frame, or may just
                     end the TCP connection (required)
  --port2 P          topics: the second node (none: all members on --port)
  --pid2 PID         topics: the second node's process
  --publish-rate R   topics: publishes per second (1)
  members    N members of --topics rooms on the node at --port (member i in room i mod T),
             from --sources in turn; writes --ready-file once all have joined, times each
             room's --publishes from outside (publish), writes --done-file once all arrived,
             and ends on SIGTERM or after --wait seconds
  publish    --publishes rounds, one every --period seconds, of one publish to each of
             --topics rooms straight into the Redis at --redis-port; CPU and memory of the
             --pids nodes and of --redis-pid over the publishing and over --quiet seconds
             before it
  --topics T         members, publish: rooms (1)
  --publishes N      members, publish: publishes per room (10)
  --period S         publish: seconds between two publishes to one room (2)
  --sources A,B,..   members: loopback source addresses (none: the kernel's)
  --ready-file F     members: written once every member has joined or failed
  --done-file F      members: written once every publish reached every member
  --wait S           members: bound on waiting for SIGTERM (600)
  --redis-port P     publish: the Redis on --host (6379)
  --pids P,Q,..      publish: the nodes' processes
  --redis-pid PID    publish: the Redis process
  --quiet S          publish: seconds of idle CPU reading before the first publish (1)
  --tls on|off       speak TLS (wss://) to a server with --tls-cert; its certificate is not
                     checked (off)
)";

// Being noreturn, it lets the checks below call it without a return of their own. An empty problem
// prints the usage alone, as for a run without arguments.
[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "nubo-loadgen: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// The whole text must be one number: "64" passes, while "64x" leaves end at the x and an empty
// text leaves it at the start, and both end in the usage. Both bounds are allowed values. Forms
// such as "1e5" work too, and callers that need an int drop the fraction after the range check, so
// "2.9" becomes 2.
double number(std::string_view name, const char* text, double lo, double hi) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || v < lo || v > hi) {
    usage(std::string(name) + " wants a number from " + std::to_string(lo) + " to " +
          std::to_string(hi));
  }
  return v;
}

// Looks at the text alone and resolves nothing; the scenarios in scale.cpp test the resolved
// address as well.
bool isLoopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

// Empty items are kept: "a,,b" gives three items and "a," gives two. Both list options then refuse
// the empty item, as it is neither a number nor an address.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    const size_t comma = text.find(',');
    // With no comma left, comma is npos and substr takes the rest, so the last item is stored
    // before the loop ends.
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Options Parse(int argc, char** argv) {
  if (argc < 2) usage("");
  // Help that was asked for goes to stdout with status 0, unlike the usage after an error. It is
  // recognised only in the place of the scenario.
  if (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  Options o;
  o.scenario = argv[1];
  if (o.scenario != "rpc" && o.scenario != "rpc-rate" && o.scenario != "fanout" &&
      o.scenario != "connect" && o.scenario != "topics" && o.scenario != "members" &&
      o.scenario != "publish") {
    usage("unknown scenario " + o.scenario);
  }
  // The soft limit sets the highest --conns: 1024 descriptors allow 924 connections, and a limit
  // of 200 or less gives 100.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Leave room for the process's own files.
  double maxConns = lim.rlim_cur > 200 ? double(lim.rlim_cur - 100) : 100;

  for (int i = 2; i < argc; ++i) {
    std::string_view name = argv[i];
    // Each option takes exactly one value, and the next argument is used as that value even when
    // it starts with dashes. A repeated option replaces its earlier value, except --pids, which
    // adds to the list.
    if (i + 1 >= argc) usage(std::string(name) + " wants a value");
    const char* v = argv[++i];
    if (name == "--host") {
      o.host = v;
    } else if (name == "--port") {
      o.port = int(number(name, v, 1, 65535));
    } else if (name == "--conns") {
      o.conns = int(number(name, v, 1, maxConns));
    } else if (name == "--inflight") {
      o.inflight = int(number(name, v, 1, 1024));
    } else if (name == "--duration") {
      o.duration = number(name, v, 0.1, 600);
    } else if (name == "--warmup") {
      o.warmup = number(name, v, 0, 60);
    } else if (name == "--call") {
      o.call = v;
      if (o.call != "auth" && o.call != "notfound") usage("--call is auth or notfound");
    } else if (name == "--rate") {
      o.rate = number(name, v, 1, 2e6);
    } else if (name == "--concurrency") {
      o.concurrency = int(number(name, v, 1, 4096));
    } else if (name == "--key") {
      o.key = v;
    } else if (name == "--pid") {
      o.pid = int(number(name, v, 1, 1e9));
    } else if (name == "--threads") {
      o.threads = int(number(name, v, 1, 2));
    } else if (name == "--timeout") {
      o.timeout = number(name, v, 1, 600);
    } else if (name == "--close-echo") {
      o.closeEcho = v;
      if (o.closeEcho != "required" && o.closeEcho != "optional") {
        usage("--close-echo wants required or optional");
      }
    } else if (name == "--port2") {
      o.port2 = int(number(name, v, 1, 65535));
    } else if (name == "--pid2") {
      o.pid2 = int(number(name, v, 1, 1e9));
    } else if (name == "--tls") {
      if (std::string_view(v) != "on" && std::string_view(v) != "off") usage("--tls is on or off");
      o.tls = std::string_view(v) == "on";
    } else if (name == "--publish-rate") {
      o.publishRate = number(name, v, 0.1, 1000);
    } else if (name == "--settle") {
      o.settle = number(name, v, 0, 10);
    } else if (name == "--topics") {
      o.topics = int(number(name, v, 1, 100000));
    } else if (name == "--publishes") {
      o.publishes = int(number(name, v, 1, 1e6));
    } else if (name == "--period") {
      o.period = number(name, v, 0.01, 60);
    } else if (name == "--sources") {
      o.sources = SplitList(v);
      // Checked here with the error code form, because the members scenario parses the same
      // strings again with the form that throws. Names such as localhost are refused, as
      // make_address takes numeric addresses only.
      for (const auto& a : o.sources) {
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(a, ec);
        if (ec || !addr.is_loopback()) usage("--sources wants loopback addresses, not " + a);
      }
    } else if (name == "--ready-file") {
      o.readyFile = v;
    } else if (name == "--done-file") {
      o.doneFile = v;
    } else if (name == "--quiet") {
      o.quiet = number(name, v, 0.1, 60);
    } else if (name == "--wait") {
      o.wait = number(name, v, 1, 86400);
    } else if (name == "--redis-port") {
      o.redisPort = int(number(name, v, 1, 65535));
    } else if (name == "--pids") {
      for (const auto& p : SplitList(v)) o.nodePids.push_back(int(number(name, p.c_str(), 1, 1e9)));
    } else if (name == "--redis-pid") {
      o.redisPid = int(number(name, v, 1, 1e9));
    } else {
      usage("unknown option " + std::string(name));
    }
  }
  if (!isLoopback(o.host)) usage("only loopback hosts are allowed");
  // Zero means --conns was not given, since the option itself starts at 1. The default is cut down
  // to the descriptor limit, where an explicit value above it is refused: with 1024 descriptors,
  // fanout gets 924 connections instead of 10000.
  if (o.conns == 0) {
    o.conns = (o.scenario == "fanout" || o.scenario == "connect" || o.scenario == "topics" ||
               o.scenario == "members")
                  ? 10000
                  : 64;
    if (o.conns > maxConns) o.conns = int(maxConns);
  }
  // An explicit --key wins over NUBO_ACCESS_KEY, and that over the built-in default. An empty
  // option or variable counts as not given.
  if (o.key.empty()) {
    const char* env = std::getenv("NUBO_ACCESS_KEY");
    o.key = env && *env ? env : "qzj";
  }
  return o;
}

}  // namespace nubo::bench
