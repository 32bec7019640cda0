// nubo-chat: a chat server on topics. Several instances with one Redis make one chat.
#include "examples/chat/chat.hpp"

#include "app/app.hpp"
#include "rpc/extension/broker/redis/broker.hpp"
#include "rpc/extension/broker/redis/link.hpp"
#include "rpc/log/log.hpp"

#include <boost/json.hpp>

#include <CLI/CLI.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace nubo;

// One line on standard error, then exit status 2.
[[noreturn]] void usageError(const std::string& text) {
  log::WriteAll(STDERR_FILENO, fmt::format("nubo-chat: {}\n", text));
  ::_exit(2);
}

// The broker's numeric address; a name is resolved here, once, so the loop never waits on DNS.
// NUBO_BROKER_PASSWORD, when set, is the password (it never shows in the process list). With
// rediss://, the server's certificate is checked against `caFile` or the system's store.
redis::Options brokerOptions(const std::string& text, const std::string& caFile, redis::Url& url) {
  auto [u, err] = redis::ParseUrl(text);
  if (err) usageError(err.text());
  if (const char* pw = std::getenv("NUBO_BROKER_PASSWORD"); pw != nullptr && *pw != '\0') {
    u.password = pw;
  }
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  const auto resolve = [&](const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    const auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) {
      usageError(fmt::format("broker host \"{}\": {}", host, ec ? ec.message() : "not found"));
    }
    return found.begin()->endpoint().address().to_string();
  };
  redis::Options opts;
  opts.host = resolve(u.host, u.port);
  opts.port = u.port;
  // A cluster's nodes, any of which gives the slot map.
  opts.cluster = u.cluster;
  for (const auto& [host, port] : u.nodes) opts.seeds.emplace_back(resolve(host, port), port);
  opts.user = u.user;
  opts.password = u.password;
  if (u.tls) {
    Error tlsErr;
    opts.tls = redis::TlsContext(caFile, tlsErr);
    if (tlsErr) usageError(fmt::format("--broker-ca: {}", tlsErr.text()));
    opts.serverName = u.host;
  } else if (!caFile.empty()) {
    usageError("--broker-ca is for a rediss:// broker");
  }
  url = std::move(u);
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  // One descriptor per member: take as many as this machine allows a process.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // The server's settings (limits, timeouts, metrics, shutdown, --production), with the topic
  // limits and the broker besides.
  std::string brokerUrl;
  std::string brokerCa;
  App app(argc, argv,
          {
              .name = "nubo-chat",
              .summary =
                  "nubo-chat: a chat on nubo topics; instances that share one Redis make one chat.",
              .defaultListen = "localhost:8889",
              .topics = true,
              // The chat shows who is in each room.
              .presenceTtl = std::chrono::seconds(15),
              .notes = "--web-root defaults to the example's own page folder; nubo.js is served "
                       "from\nthere when it has one, else the repository's.",
              .extra =
                  [&brokerUrl, &brokerCa](CLI::App& cli) {
                    cli.add_option("--broker", brokerUrl,
                                   "redis://[user[:password]@]host:port to share rooms with "
                                   "other instances (default: in-process), rediss:// for TLS, "
                                   "redis-cluster://host:port,host:port for a Redis Cluster; "
                                   "the password may come from NUBO_BROKER_PASSWORD instead")
                        ->envname("NUBO_BROKER");
                    cli.add_option("--broker-ca", brokerCa,
                                   "PEM file of the CAs a rediss:// broker's certificate is "
                                   "checked against (default: the system's store)")
                        ->envname("NUBO_BROKER_CA");
                  },
          });
  const app::Settings& settings = app.Settings();
  const std::string web = settings.webRoot.empty() ? NUBO_CHAT_WEB_DIR : settings.webRoot;
  std::string script = web + "/nubo.js";
  if (!std::filesystem::exists(script)) script = NUBO_CHAT_SCRIPT;
  app.Pages(app::FilePages(
      {}, {{"/", web + "/index.html"}, {"/index.html", web + "/index.html"}, {"/nubo.js", script}}));

  std::shared_ptr<redis::Broker> broker;
  redis::Url url;
  if (!brokerUrl.empty()) {
    redis::Options opts = brokerOptions(brokerUrl, brokerCa, url);
    opts.maxBuffer = settings.brokerBuffer;
    // What other nodes send is held to the same size as what this node's members may publish.
    opts.maxBody = settings.maxPublish;
    // With a history, Redis numbers and keeps each room's messages for every node.
    opts.streams = settings.historySize != 0;
    opts.historySize = settings.historySize;
    opts.historyTtl = settings.historyTtl;
    opts.presenceTtl = settings.presenceTtl;
    broker = redis::Broker::New(app.Loop().get_executor(), opts);
  }
  chat::Register(*app.Engine()->Handler, app.Topics(broker));
  // A publication through --api shows as a member's message: {"text": ..., "from": ...}.
  app.ShapeAPI([](std::string_view room, const boost::json::value& data) -> app::ApiMessage {
    const boost::json::object* o = data.if_object();
    const boost::json::value* text = o ? o->if_contains("text") : nullptr;
    const boost::json::value* from = o ? o->if_contains("from") : nullptr;
    if (!text || !text->is_string() || (from && !from->is_string())) {
      return {.error = R"(data for the chat is {"text": "...", "from": "..."} (from optional))"};
    }
    return {.method = "/message",
            .body = boost::json::serialize(boost::json::object{
                {"room", room}, {"from", from ? from->get_string() : "api"}, {"text", *text}})};
  });
  if (broker) broker->Start();
  log::Info("nubo-chat: serving http://{}/, rooms {}", settings.listen,
            broker ? "shared through " + url.String() : std::string("in this process only"));
  return app.Run();
}
