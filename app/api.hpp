#pragma once
/// The publish API: an HTTP listener of its own through which other services publish to the
/// node's topics and read a topic's members, authenticated by a bearer key.
///
///   POST /publish        {"topic": "lobby", "data": <any JSON>}  → 200 {"published": true}
///   GET  /topics/<name>  → 200 {"topic": "lobby", "members": 3}  (members on this node)
///
/// A missing or wrong key: 401. Bad JSON, a missing field, a bad topic name: 400 with a
/// one-line reason. A body over the HTTP server's 1 MiB or over the topics' largest
/// publication: 413. A broker that cannot take more: 503. What a caller sends is never logged.

#include "app/settings.hpp"
#include "http/server.hpp"
#include "rpc/topic.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace nubo::app {

/// What a publication through the API becomes: the notify's method and body for `topic` and
/// the caller's `data`, or an error text (answered 400).
struct ApiMessage {
  std::string method{};
  std::string body{};
  std::string error{};
};
using ApiShape = std::function<ApiMessage(std::string_view topic, const boost::json::value& data)>;

/// The default shape: the method "/publication" with `data` as its JSON body.
ApiMessage PlainPublication(std::string_view topic, const boost::json::value& data);

/// The API as an HTTP handler, for `topics`, accepting the bearer `key` (compared in constant
/// time; an empty key accepts nothing).
http::Handler PublishAPI(TopicsPtr topics, std::string key, ApiShape shape = PlainPublication);

/// With `settings.api` set: listens there on `ioc` with the main listener's limits. The key is
/// NUBO_API_KEY; without one the process ends at start-up with one line and status 2, as when
/// the address cannot be listened on.
void StartAPI(const Settings& settings, asio::io_context& ioc, TopicsPtr topics, ApiShape shape);

}  // namespace nubo::app
