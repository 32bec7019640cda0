/// The load generator's scenarios: rpc, rpc-rate, fanout, connect, topics, members and publish.
#pragma once

#include <boost/json.hpp>

#include "bench/loadgen/options.hpp"

namespace nubo::bench {

/// Runs the scenario `o.scenario` against the server and returns its results as one JSON object.
boost::json::object RunScenario(const Options& o);

}  // namespace nubo::bench
