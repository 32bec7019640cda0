/*
 * Serves HTTP requests that publish to the node's topics or ask for a topic's member count.
 * StartAPI takes the key from the environment, builds the handler with PublishAPI and runs the
 * server in a coroutine on the given context. For each request the handler awaits answer, which
 * checks the key before it looks at the path, and then sends whatever response comes back,
 * refusals included. A failure to listen or serve ends the whole process, not just this listener.
 */
#include "app/api.hpp"

#include "app/limits.hpp"
#include "app/subscribers.hpp"
#include "base/address.hpp"
#include "rpc/log/log.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <cstdlib>

namespace nubo::app {

namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

[[noreturn]] void apiFailed(const std::string& why) {
  log::WriteAll(STDERR_FILENO, fmt::format("api: {}\n", why));
  log::Flush();  // what the loops hold is written before the process ends
  ::_exit(2);
}

// The content type is set after TextReply has built the response, because set replaces a field
// that is already there.
bhttp::response<bhttp::string_body> jsonReply(const http::Request& req, bhttp::status status,
                                              const json::value& body) {
  auto res = http::TextReply(req, status, json::serialize(body));
  res.set(bhttp::field::content_type, "application/json");
  return res;
}

// An error answer: {"error": why}.
bhttp::response<bhttp::string_body> refuse(const http::Request& req, bhttp::status status,
                                           std::string_view why) {
  return jsonReply(req, status, json::object{{"error", why}});
}

// An empty key is refused first: otherwise a header of just the scheme would leave an empty
// remainder that equals it. The scheme must match exactly, and everything after its one space is
// compared as the key.
bool authorized(const http::Request& req, const std::string& key) {
  constexpr std::string_view scheme = "Bearer ";
  const auto it = req.find(bhttp::field::authorization);
  if (key.empty() || it == req.end()) return false;
  const std::string_view value = it->value();
  if (!value.starts_with(scheme)) return false;
  return ConstantTimeEquals(value.substr(scheme.size()), key);
}

// The answer to one request.
asio::awaitable<bhttp::response<bhttp::string_body>> answer(Topics& topics,
                                                            const std::string& key,
                                                            const ApiShape& shape,
                                                            const http::Request& req) {
  // Checked before path, method and body, so a caller without the key gets the same 401 for every
  // path and its body is never parsed.
  if (!authorized(req, key)) {
    auto res = refuse(req, bhttp::status::unauthorized, "a bearer key is needed");
    res.set(bhttp::field::www_authenticate, "Bearer");
    co_return res;
  }
  // Without a '?' find gives npos and the whole target is the path; "/topics/lobby?x=1" gives
  // "/topics/lobby". Both views point into req, which has to outlive this coroutine.
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view topicsPrefix = "/topics/";
  if (path == "/publish") {
    if (req.method() != bhttp::verb::post) {
      auto res = refuse(req, bhttp::status::method_not_allowed, "POST only");
      res.set(bhttp::field::allow, "POST");
      co_return res;
    }
    boost::system::error_code ec;
    // The pointers and the name taken below point into v, so it must stay alive until the
    // publication is done.
    const json::value v = json::parse(req.body(), ec);
    if (ec) co_return refuse(req, bhttp::status::bad_request, "bad JSON: " + ec.message());
    // A body that is not an object, such as [1], leaves all three pointers null and ends in the
    // same 400 as a missing field. Only the presence of data is tested, so {"topic": "a", "data":
    // null} is accepted.
    const json::object* o = v.if_object();
    const json::value* topic = o ? o->if_contains("topic") : nullptr;
    const json::value* data = o ? o->if_contains("data") : nullptr;
    if (!topic || !topic->is_string() || !data) {
      co_return refuse(req, bhttp::status::bad_request,
                    R"(want {"topic": "...", "data": ...})");
    }
    const std::string_view name = topic->get_string();
    // Done before shape runs, so a custom shape is given only names that passed the check.
    if (Error err = Topics::Check(name)) co_return refuse(req, bhttp::status::bad_request, err.text());
    const ApiMessage msg = shape(name, *data);
    if (!msg.error.empty()) co_return refuse(req, bhttp::status::bad_request, msg.error);
    if (topics.Positioned()) {
      // Answered once the publication has its place, with that place.
      const std::pair<StreamPosition, Error> published =
          co_await topics.Published(std::string(name), msg.method, msg.body);
      const StreamPosition& at = published.first;
      const Error& err = published.second;
      // Has to come before the general test, which turns any other error into 503: repeating a
      // publication that is too large would not help the caller.
      if (err == ErrPublishTooLarge) {
        co_return refuse(req, bhttp::status::payload_too_large, err.text());
      }
      if (err) co_return refuse(req, bhttp::status::service_unavailable, err.text());
      const json::object out{{"published", true}, {"offset", at.offset}, {"epoch", at.epoch}};
      co_return jsonReply(req, bhttp::status::ok, out);
    }
    // Without positions the publication is not awaited and the reply has no offset or epoch. The
    // span is a view of msg.body, not a copy.
    const Error err = topics.PublishBytes(
        name, msg.method,
        std::span(reinterpret_cast<const std::uint8_t*>(msg.body.data()), msg.body.size()));
    if (err == ErrPublishTooLarge) {
      co_return refuse(req, bhttp::status::payload_too_large, err.text());
    }
    if (err) co_return refuse(req, bhttp::status::service_unavailable, err.text());
    co_return jsonReply(req, bhttp::status::ok, json::object{{"published", true}});
  }
  if (path.starts_with(topicsPrefix)) {
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
      auto res = refuse(req, bhttp::status::method_not_allowed, "GET only");
      res.set(bhttp::field::allow, "GET, HEAD");
      co_return res;
    }
    // The name is the rest of the path as sent, slashes included: "/topics/a/b" asks for "a/b",
    // and "/topics/" passes an empty name to the check.
    const std::string_view name = path.substr(topicsPrefix.size());
    if (Error err = Topics::Check(name)) co_return refuse(req, bhttp::status::bad_request, err.text());
    co_return jsonReply(req, bhttp::status::ok,
                     json::object{{"topic", name}, {"members", topics.Subscribers(name)}});
  }
  co_return refuse(req, bhttp::status::not_found, "no such path");
}

}  // namespace

// The topic is ignored, so every topic uses the same method; the empty third field means no error.
ApiMessage PlainPublication(std::string_view, const json::value& data) {
  return {"/publication", json::serialize(data), {}};
}

// The handler owns the topics, key and shape, and answer borrows them by reference. The handler
// object must therefore stay alive while a request is being answered.
http::Handler PublishAPI(TopicsPtr topics, std::string key, ApiShape shape) {
  return [topics = std::move(topics), key = std::move(key), shape = std::move(shape)](
             http::ResponseWriter& w, const http::Request& req) -> asio::awaitable<void> {
    co_await w.Reply(co_await answer(*topics, key, shape, req));
  };
}

void StartAPI(const Settings& settings, asio::io_context& ioc, TopicsPtr topics, ApiShape shape) {
  // Returns before the key is read, so a node without the API needs none.
  if (settings.api.empty()) return;
  const char* key = std::getenv("NUBO_API_KEY");
  if (key == nullptr || *key == '\0') apiFailed("--api needs a key: set NUBO_API_KEY");
  // The key is copied into the handler here, so later changes to the environment have no effect.
  auto server = std::make_shared<http::Server>(
      ioc.get_executor(), PublishAPI(std::move(topics), key, std::move(shape)),
      http::ExecutorPicker{}, HttpOptions(settings));
  // Set before the coroutine below starts to listen. The cap on open connections is one object
  // shared with the other listeners, so connections here count towards it too.
  ApplyConnectionLimits(settings, *server);
  // The captured pointer and address copy keep the server usable after StartAPI has returned. A
  // deliberate close ends only this coroutine; if Serve returns without an error, that still
  // counts as a failure.
  asio::co_spawn(
      ioc,
      [server, address = settings.api]() -> asio::awaitable<void> {
        Error err = co_await server->Listen(address);
        if (!err) err = co_await server->Serve();
        if (err == http::ErrServerClosed) co_return;
        apiFailed(err ? err.text() : "server closed");
      },
      asio::detached);
}

}  // namespace nubo::app
