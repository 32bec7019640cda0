#pragma once
/// The server's settings: command-line flags, each mirrored by an environment variable
/// `NUBO_<NAME>` (a flag wins over its variable). With none given, the server behaves as it
/// always has; `--production` applies a set of values meant for a deployed server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace nubo::app {

/// What happens to a client whose unsent data reaches `Settings::maxUnsent`.
enum class SlowConsumer {
  Drop,   // pushes that do not fit are dropped; the client stays
  Close,  // the client is closed with 1008
};

/// The largest WebSocket message the transport accepts without a setting (64 MiB), which is
/// also the engine's largest message.
inline constexpr std::uint64_t DefaultMaxMessage = 64ull << 20;

struct Settings {
  std::string listen = "localhost:8888";         // "host:port" of the HTTP/WebSocket server
  std::string webRoot;                           // folder of the served files; empty: working dir
  std::vector<std::string> allowedHosts;         // extra names the Host filter accepts
  std::vector<std::string> allowedOrigins;       // extra origins the WebSocket handshake accepts
  std::vector<std::string> trustedProxies;  // proxies whose forwarding headers name the client
  std::string tlsCert;  // PEM certificate chain of the listener's TLS; empty = plain HTTP
  std::string tlsKey;   // its PEM private key (with tlsCert only)
  std::string logLevel = "info";                 // all, debug, info, warn, error, none
  std::string logFormat = "text";                // text or json
  std::chrono::milliseconds headerTimeout{0};    // reading a request's header; 0 = off
  std::chrono::milliseconds idleTimeout{0};      // HTTP keep-alive idle between requests; 0 = off
  std::chrono::milliseconds bodyTimeout{0};      // a request's body after its header; 0 = as header
  std::chrono::milliseconds writeTimeout{0};     // a write that makes no progress; 0 = off
  std::chrono::milliseconds pingInterval{0};     // WebSocket pings; 0 = off
  std::chrono::milliseconds pongTimeout{0};      // silence after a ping before close 1001; 0 = off
  std::uint64_t maxMessage = DefaultMaxMessage;  // bytes of one incoming WebSocket message
  std::uint64_t maxUnsent = 0;                   // bytes a client may have unsent; 0 = no cap
  SlowConsumer slowConsumer = SlowConsumer::Drop;  // what happens at that cap
  std::int64_t maxConnections = 0;                 // engine connections in total; 0 = no cap
  std::int64_t maxConnectionsPerAddress = 0;       // per remote IP address; 0 = no cap
  std::int64_t maxOpenConnections = 0;  // open TCP connections, HTTP and WebSocket; 0 = no cap
  std::uint64_t inputBudget = 0;               // buffered incoming bytes, process-wide; 0 = none
  int maxAuthFailures = 0;                     // refused /auth calls before close; 0 = no cap
  std::uint32_t peerWarnings = 0;  // warnings one connection may cause per second; 0 = all
  int maxAuthFailuresPerAddress = 0;  // refused /auth calls of one address before a lockout; 0 = off
  // Topics (programs that serve them, such as nubo-chat).
  std::int64_t maxTopics = 0;     // topics one connection may be in; 0 = no cap
  std::uint64_t maxPublish = 0;   // bytes of one publication; 0 = no cap
  std::uint32_t publishRate = 0;  // publications per second per connection (burst: as many); 0 = off
  std::uint64_t brokerBuffer = 0; // bytes held for a broker that is slow or away; 0 = no cap
  std::uint64_t historySize = 0;  // publications kept per topic for recovery; 0 = no history
  std::chrono::milliseconds historyTtl{0};  // age past which they are not replayed; 0 = none
  std::uint64_t maxRecovery = 0;  // publications one join may replay; 0 = the history size
  std::chrono::milliseconds presenceTtl{0};  // presence on (a dead node's members expire after it); 0 = off
  std::string metrics;                         // "host:port" of /metrics and /healthz; empty = off
  std::string api;  // "host:port" of the publish API (programs with topics); empty = off
  std::chrono::milliseconds shutdownGrace{0};  // SIGTERM/SIGINT drain time; 0 = end at once
  // Identity at connect from a JWT (app/jwt.hpp); no key: no check.
  std::string jwtKey;        // --jwt-key's file or NUBO_JWT_KEY: a PEM public key or a secret
  std::string jwtAlgorithm;  // HS256, RS256 or ES256; required with a key
  std::string jwtAudience;   // the "aud" a token must name; empty = not checked
  std::string jwtIssuer;     // the "iss" a token must have; empty = not checked
  std::chrono::milliseconds jwtLeeway{0};  // clock skew allowed on "exp" and "nbf"
  bool jwtRequired = false;  // without a token: 401 (else anonymous, with no identity)
  std::string jwtTopicsClaim;      // claim with the topics a holder may join and publish to
  bool jwtTopicsRequired = false;  // a token without that claim gets no topic
  bool production = false;                     // the production set was applied
};

/// The values `--production` gives every setting not given explicitly.
Settings ProductionSettings();

/// The program that reads the settings: its name and summary for `--help` and error lines,
/// its default address, whether it serves topics (then the topic limits are flags too), and
/// options of its own.
struct Program {
  std::string name = "nubo-server";
  std::string summary =
      "nubo-server: the nubo demonstration server (HTTP pages, WebSocket RPC on /ws).";
  std::string defaultListen = "localhost:8888";
  bool topics = false;
  /// The default of `--presence-ttl` (programs with topics); 0: presence off.
  std::chrono::milliseconds presenceTtl{0};
  /// The last lines of `--help`, after the common notes on units.
  std::string notes =
      "The key /auth accepts is read from NUBO_ACCESS_KEY only (default qzj), so it never shows\n"
      "in the process list.";
  /// Adds the program's own options (CLI11) after the common ones.
  std::function<void(CLI::App&)> extra{};
  /// Checks the settings as a whole once they are read; the reason they cannot serve, or
  /// nothing.
  std::function<std::optional<std::string>(const Settings&)> check{};
};

/// nubo-server's program: the defaults above, and `--production` refuses the built-in access
/// key.
Program ServerProgram();

/// The version of this build ("0.1.0").
std::string_view Version();

/// The outcome of reading the command line and the environment.
struct ParsedSettings {
  Settings settings;
  /// Set when the process must end at once with this status instead of serving: 0 after
  /// `--help`, 2 for a bad value.
  std::optional<int> exitStatus;
  /// The help text (for standard output) or one error line (for standard error), with its
  /// line end.
  std::string message;
};

/// Reads `argv` and the `NUBO_*` environment variables. Never exits or prints.
ParsedSettings ParseSettings(int argc, const char* const* argv, const Program& program = {});

/// `ParseSettings`, then prints the help or the error and ends the process when it must not
/// serve.
Settings SettingsOrExit(int argc, const char* const* argv, const Program& program = {});

/// A duration with its unit: "500ms", "30s", "2m", "1h"; "0" alone means off. Nothing when it
/// does not parse; then `why` (when given) says what is wrong.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text,
                                                       std::string* why = nullptr);

/// A size: a count of bytes, or one with a unit "B", "KiB", "MiB", "GiB". Nothing when it does
/// not parse (negative, an unknown unit, too large); then `why` says what is wrong.
std::optional<std::uint64_t> ParseSize(std::string_view text, std::string* why = nullptr);

/// "host:port" with a numeric port 1–65535; the host may be a name, an IPv4 address, an IPv6
/// address in brackets, or empty (every local address). Nothing (and `why`) otherwise.
bool ValidAddress(std::string_view text, std::string* why = nullptr);

/// The logger level named `name` (all, debug, info, warn, error, none), or nothing.
std::optional<int> LogLevel(std::string_view name);

/// "500ms", "30s", "2m" or "0": the shortest exact form, as `--help` shows defaults.
std::string FormatDuration(std::chrono::milliseconds d);
/// "64KiB", "1MiB", "1000B" or "0": the largest unit that divides `bytes`.
std::string FormatSize(std::uint64_t bytes);

}  // namespace nubo::app
