// nubo-loadgen: drives a nubo-compatible WebSocket RPC server on loopback and prints one JSON line
// of results per run.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "bench/loadgen/options.hpp"
#include "bench/loadgen/scenarios.hpp"
#include "bench/loadgen/ws_client.hpp"

int main(int argc, char** argv) {
  // Thousands of connections need as many descriptors as this machine allows a process.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::signal(SIGPIPE, SIG_IGN);

  nubo::bench::Options options = nubo::bench::Parse(argc, argv);
  if (options.tls) nubo::bench::WsClient::UseTls();
  boost::json::object result = nubo::bench::RunScenario(options);
  // One flat JSON object; numbers as plain decimals rather than Boost.JSON's exponent form.
  std::string line = "{";
  for (const auto& [key, value] : result) {
    if (line.size() > 1) line += ',';
    line += boost::json::serialize(boost::json::string(key));
    line += ':';
    line +=
        value.is_double() ? fmt::format("{}", value.get_double()) : boost::json::serialize(value);
  }
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The publisher has no connections of its own: it served when something was published.
  const char* servedKey = result.contains("connected") ? "connected" : "publishes";
  bool served = result.contains(servedKey) && result.at(servedKey).to_number<int64_t>() > 0;
  return result.contains("error") || !served ? 1 : 0;
}
