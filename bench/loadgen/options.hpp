/// Command-line options of the load generator and their limits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nubo::bench {

/// What one run of the load generator does; `Parse` fills the defaults of the chosen scenario.
struct Options {
  std::string scenario;  // rpc, rpc-rate, fanout, connect, topics, members or publish
  std::string host = "127.0.0.1";
  int port = 8888;
  int conns = 0;              // connections (subscribers for fanout, total for connect)
  int inflight = 16;          // requests in flight per connection (rpc)
  double duration = 5;        // measured seconds
  double warmup = 1;          // seconds of load before the measured window (rpc, rpc-rate)
  std::string call = "auth";  // auth: "/auth" with a wrong key; notfound: an unregistered method
  double rate = 20000;        // total requests per second (rpc-rate)
  int concurrency = 64;       // connections being set up at once
  std::string key;            // the right access key (fanout)
  int pid = 0;                // the server's process, for CPU time and memory
  int threads = 1;            // I/O threads of the load generator
  double timeout = 60;        // bound on connecting all connections
  double settle = 0.3;        // pause between the last subscription and the fanout window
  // connect: whether the server must answer the close frame (required) or may just end the
  // TCP connection (optional, for a yardstick server that skips the close handshake).
  std::string closeEcho = "required";
  // topics: the second chat node (0: every subscriber on the first), its process, and the
  // publishes per second.
  int port2 = 0;
  int pid2 = 0;
  double publishRate = 1;
  // members and publish: rooms "bench" (one) or "bench-0".."bench-<T-1>", publishes per room,
  // and the seconds between two publishes to one room.
  int topics = 1;
  int publishes = 10;
  double period = 2;
  // members: source addresses the connections take in turn (none: the kernel's choice), the
  // files written once every member has joined and once every publish arrived, and the bound
  // on waiting for the stop (SIGTERM).
  std::vector<std::string> sources;
  std::string readyFile;
  std::string doneFile;
  double wait = 600;
  // publish: the Redis the nodes share, the nodes' processes and Redis's, for CPU and memory.
  int redisPort = 6379;
  std::vector<int> nodePids;
  int redisPid = 0;
  double quiet = 1;  // seconds of reading the processes' CPU before the first publish
  bool tls = false;  // wss:// to a server with --tls-cert
};

/// Splits "a,b,c" at its commas; an empty text is an empty list.
std::vector<std::string> SplitList(std::string_view text);

/// Parses argv; on a bad option prints the usage to stderr and exits with status 2.
Options Parse(int argc, char** argv);

}  // namespace nubo::bench
