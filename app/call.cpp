// nubo-call: calls one method of a nubo server over WebSocket and prints the answer, or
// prints the server's pushes as JSON lines (--listen). Exit status: 0 answered, 1 an error
// answer, 2 no answer (the connection failed or ended, or the time ran out), 64 bad usage.

#include "app/settings.hpp"
#include "rpc/client.hpp"
#include "rpc/context.hpp"
#include "rpc/extension/protocol/websocket/dial.hpp"
#include "rpc/log/log.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace nubo;
namespace ws = nubo::websocket;

constexpr int ExitAnswered = 0;
constexpr int ExitErrorAnswer = 1;
constexpr int ExitNoAnswer = 2;
constexpr int ExitUsage = 64;

struct Options {
  std::string url;
  std::string method;
  // Unset when VALUE is not given; run then sends an empty body, the same as for an empty VALUE.
  std::optional<std::string> value;
  // Held as text until main parses it, so the help can show the default as written.
  std::string timeout = "10s";
  std::string origin;
  std::string ca;
  std::vector<std::string> headers;
  bool listen = false;
  bool verbose = false;
};

// The view owns nothing, so callers must use or copy it while the message is alive.
std::string_view textOf(const MessagePtr& m) {
  const auto d = m->Data();
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

bool isJSON(std::string_view s) {
  boost::system::error_code ec;
  boost::json::parse(s, ec);
  return !ec;
}

// One push as a JSON line: its method, its sequence number, and its body as JSON when it is
// JSON, else as a string.
std::string pushLine(const MessagePtr& m) {
  // Members are written in the order they are inserted. A body of 42 gives "data":42; a body of hi
  // does not parse and gives "data":"hi", and an empty body gives "".
  boost::json::object o;
  o["method"] = m->method();
  o["seq"] = m->Seq();
  const std::string_view body = textOf(m);
  boost::system::error_code ec;
  boost::json::value data = boost::json::parse(body, ec);
  if (ec) data = boost::json::string(body);
  o["data"] = std::move(data);
  return boost::json::serialize(o);
}

void writeLine(int fd, std::string line) {
  line += '\n';
  log::WriteAll(fd, line);
}

// Sees every incoming message before dispatch, whatever its method: prints the pushes.
class PushPrinter final : public MessageCoder {
 public:
  // Hands the message back unchanged, so dispatch goes on as it would without the printer; answers
  // to calls are not printed here.
  MessagePtr Decode(const ClientPtr&, MessagePtr msg) override {
    if (msg->Cmd() == CmdNotify) writeLine(STDOUT_FILENO, pushLine(msg));
    return msg;
  }
  MessagePtr Encode(const ClientPtr&, MessagePtr msg) override { return msg; }
};

// Dials, makes the call if there is a method, then listens if asked; the result is the exit
// status. The options are held by reference across every await, so the caller must keep them until
// the coroutine ends.
asio::awaitable<int> run(const Options& o, std::chrono::milliseconds timeout,
                         ws::DialOptions dial) {
  auto ex = co_await asio::this_coro::executor;
  // Ends --listen: a signal, or the server ending the connection.
  auto ended = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto handler = NewHandler();
  handler->HandleDisconnected([ended](const ClientPtr&) { ended->cancel(); });
  handler->SetLogTag("[nubo-call]");
  // Installed before the connection exists, so pushes that arrive ahead of the call's answer are
  // printed too.
  if (o.listen) handler->UseCoder(std::make_shared<PushPrinter>());
  ws::ClientOptions co;
  co.dial = std::move(dial);
  auto [client, err] = co_await ws::DialClient(ex, o.url, handler, std::move(co));
  if (err) {
    writeLine(STDERR_FILENO, "nubo-call: " + err.text());
    co_return ExitNoAnswer;
  }
  // Stops the client on every way out from here on, exceptions included. It is declared after the
  // error check, so it only ever holds a client that was dialled.
  struct StopAtEnd {
    ClientPtr c;
    ~StopAtEnd() { c->Stop(); }
  } stopAtEnd{client};

  if (!o.method.empty()) {
    // A named local, because the call gets only a view of it and that must stay valid until the
    // await is over. A timeout of 0 is passed on as TimeForever.
    const std::string value = o.value.value_or("");
    // JSON text and plain text alike go as they are: a string's body is its bytes.
    auto [answer, callErr] = co_await client->Call(o.method, std::string_view(value),
                                                   timeout.count() > 0 ? Duration(timeout)
                                                                       : TimeForever);
    // Tested before callErr, so an error answer from the server yields status 1 and its body even
    // if the call reports an error as well.
    if (answer && answer->IsError()) {
      writeLine(STDERR_FILENO, std::string(textOf(answer)));
      co_return ExitErrorAnswer;
    }
    if (callErr) {
      // The reason the connection ended, when there is one, is added in parentheses after the
      // call's own error.
      const Error end = client->EndError();
      writeLine(STDERR_FILENO, "nubo-call: " + callErr.text() +
                                   (end ? " (" + end.text() + ")" : std::string()));
      co_return ExitNoAnswer;
    }
    writeLine(STDOUT_FILENO, std::string(textOf(answer)));
  }
  if (!o.listen) co_return ExitAnswered;

  // Registered only now: during the dial and the call this function leaves SIGINT and SIGTERM as
  // they were.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([ended](const boost::system::error_code&, int) { ended->cancel(); });
  // A cancel wakes only a wait that has already begun. If the connection ended during the call,
  // that cancel has been and gone, and waiting now would not end, hence the test. as_tuple returns
  // the cancellation as a value instead of throwing it.
  if (client->Running()) co_await ended->async_wait(asio::as_tuple(asio::use_awaitable));
  signals.cancel();
  // Tells the two wake-ups apart: a lost connection is status 2, while a signal is the normal end
  // of listening and leads to an orderly shutdown and status 0.
  if (!client->Running()) {
    writeLine(STDERR_FILENO, "nubo-call: connection ended: " + client->EndError().text());
    co_return ExitNoAnswer;
  }
  co_await client->Shutdown(1000, "", std::chrono::steady_clock::now() + std::chrono::seconds(2));
  co_return ExitAnswered;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Calls METHOD on the nubo server at URL with VALUE and prints the answer.\n"
      "VALUE is sent as JSON when it parses as JSON (42, [1,2], {\"a\":1}, \"text\"); anything\n"
      "else is sent as a string, whose bytes are the body as typed (as the engine sends\n"
      "strings). Exit status: 0 answered; 1 an error answer (printed on standard error);\n"
      "2 no answer: the connection was refused or failed, ended, or the time ran out (why\n"
      "goes to standard error); 64 bad usage.",
      "nubo-call"};
  app.add_option("URL", o.url, "ws:// or wss://host:port/path of the server, e.g. ws://localhost:8888/ws")
      ->required();
  // Not marked required, since --listen works without it; the rule that one of the two is given is
  // checked after parsing.
  app.add_option("METHOD", o.method, "Method to call, e.g. /auth (optional with --listen)");
  app.add_option("VALUE", o.value, "The call's value (see above); none: an empty body");
  app.add_option("--timeout", o.timeout,
                 "Time for connecting and for the answer, with a unit (500ms, 10s, 1m); 0: none")
      ->capture_default_str();
  app.add_option("--origin", o.origin, "Origin header of the upgrade request");
  app.add_option("--ca", o.ca,
                 "wss://: PEM file of the CAs the server's certificate must come from (default: "
                 "the system's)");
  app.add_option("--header", o.headers, "Header line of the upgrade request, 'Name: value'")
      ->take_all();
  app.add_flag("--listen", o.listen,
               "After the call (if any), print the server's pushes as JSON lines "
               "{\"method\",\"seq\",\"data\"} until SIGINT or SIGTERM");
  app.add_flag("-v,--verbose", o.verbose, "The engine's log on standard error");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help arrives as a ParseError too, with status 0; any other status of the parser is mapped
    // to the usage status.
    const int status = app.exit(e);
    return status == 0 ? 0 : ExitUsage;
  }
  if (o.method.empty() && !o.listen) {
    std::cerr << "nubo-call: METHOD is required without --listen\n";
    return ExitUsage;
  }
  std::string why;
  const auto timeout = app::ParseDuration(o.timeout, &why);
  // Tests whether the text could be parsed, not whether the duration is zero.
  if (!timeout) {
    std::cerr << "nubo-call: --timeout " << o.timeout << ": " << why << "\n";
    return ExitUsage;
  }
  ws::DialOptions dial;
  dial.origin = o.origin;
  dial.tlsCa = o.ca;
  // The same limit is used again for the call, so with 10s connecting and answering may take up to
  // 20 seconds together.
  dial.timeout = *timeout;
  for (const std::string& h : o.headers) {
    // Splits at the first colon, so "X-A: b:c" gives the name X-A and the value b:c; a line that
    // starts with a colon has no name and is refused.
    const std::size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) {
      std::cerr << "nubo-call: --header " << h << ": not 'Name: value'\n";
      return ExitUsage;
    }
    std::string value = h.substr(colon + 1);
    // For a value of blanks only, the search gives npos and erase empties the string. Trailing
    // blanks are kept.
    value.erase(0, value.find_first_not_of(" \t"));
    dial.headers.emplace_back(h.substr(0, colon), std::move(value));
  }
  // Standard output is left to answers and pushes, so the log either goes to standard error or is
  // switched off.
  if (o.verbose) {
    log::Output = STDERR_FILENO;
  } else {
    log::DefaultLogger.reset();
  }

  asio::io_context ioc(1);
  int status = ExitNoAnswer;
  // The exception is tested first because s holds no real result then. The stop is needed because
  // work left on the context could keep run from returning. Capturing by reference works because
  // main blocks in run until then.
  asio::co_spawn(ioc, run(o, *timeout, std::move(dial)),
                 [&](const std::exception_ptr& e, int s) {
                   status = e ? ExitNoAnswer : s;
                   ioc.stop();
                 });
  ioc.run();
  return status;
}
