/*
 * Turns a command line and the environment into a checked `Settings`, or into a message and an
 * exit status. `ParseSettings` registers the options, most of them through `Options`; CLI11 then
 * runs their callbacks during the parse, and these write straight into the settings being
 * returned. After the parse the production values fill what was not given, and the rules that join
 * several settings (certificate with key, JWT settings with a key, the program's own check) run on
 * the result. The small parsers report a refusal as text instead of throwing; `Options` turns that
 * text into the exception that ends the parse. `SettingsOrExit` is the wrapper that prints the
 * message and ends the process.
 */
#include "app/settings.hpp"

#include "app/jwt.hpp"

#include "base/address.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/forwarded.hpp"
#include "rpc/extension/protocol/websocket/frame.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

namespace nubo::app {

// `DefaultMaxMessage` is also the upper bound that --max-message is checked against, so if the two
// constants parted, the flag would allow sizes that differ from what the transport takes.
static_assert(DefaultMaxMessage == websocket::MaxMessageSize,
              "the default must stay the transport's own bound");

namespace {

using std::chrono::milliseconds;

// The smallest engine message is its 16-byte header.
constexpr std::uint64_t minMaxMessage = 16;

// One row of a unit table: the suffix, matched exactly and with its case, and how many base units
// it stands for (milliseconds for durations, bytes for sizes).
struct Unit {
  std::string_view name;
  std::uint64_t factor;
};
// Both tables run from the smallest unit to the largest and start with a factor of 1.
// `FormatDuration` and `FormatSize` walk them backwards to find the largest unit that divides a
// value, so a new unit must go in by size.
constexpr Unit durationUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
constexpr Unit sizeUnits[] = {
    {"B", 1}, {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Callers that need just the yes or no pass a null `why`, and the reason is dropped.
void setWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

// The leading decimal digits of `text` as a number and the rest; nothing when there are no
// digits or the number overflows.
std::optional<std::pair<std::uint64_t, std::string_view>> leadingNumber(std::string_view text) {
  // For an unsigned type `from_chars` takes neither a sign nor leading blanks, so "+5s" and " 5s"
  // have no number here. "500ms" gives 500 and "ms"; the rest is a view into the caller's text and
  // lives no longer than it.
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return std::pair{n, text.substr(static_cast<std::size_t>(end - text.data()))};
}

// `a * b`, or nothing when it does not fit in `limit`.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  // The division comes before the product because an unsigned product would wrap silently. With a
  // limit of 2^64-1 and b = 2^30, limit / b is 17179869183, so 17179869183 GiB still fits and one
  // more is refused.
  if (b != 0 && a > limit / b) return std::nullopt;
  return a * b;
}

// Flags whose value the command line gave (long names, "--name" or "--name=value"), so that
// an error can say where a bad value came from.
std::set<std::string> givenFlags(int argc, const char* const* argv) {
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // After a bare "--" the arguments are positional, so nothing behind it counts as a flag.
    if (arg == "--") break;
    if (!arg.starts_with("--")) continue;
    // Both spellings end up as the bare name: "--listen=:80" is cut at the '=', and without one
    // `find` returns npos and the whole argument is kept.
    given.emplace(arg.substr(0, arg.find('=')));
  }
  return given;
}

std::string envName(std::string_view flag) {
  std::string name = "NUBO_";
  // Skips the two leading dashes, so "--max-message" becomes NUBO_MAX_MESSAGE. The flag must have
  // at least two characters, or `substr` throws.
  for (char c : flag.substr(2)) {
    name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return name;
}

// The one place that registers an option: the flag, its variable, its help line.
class Options {
 public:
  // Holds a reference to `app`, and the callbacks registered below hold `this`; the object must
  // therefore stay in place until the parse is over. The arguments are scanned here because
  // CLI11's callbacks get the value without its origin.
  Options(CLI::App& app, int argc, const char* const* argv)
      : app_(app), given_(givenFlags(argc, argv)) {}

  // An option whose text `parse` turns into the setting; `parse` returns the reason a value is
  // refused, or nothing.
  template <class Parse>
  CLI::Option* Add(const std::string& flag, std::string type, std::string defaultText,
                   std::string help, Parse parse) {
    // Registering stores the callback; it runs inside `app.parse`, once a value came from the flag
    // or its variable. Whatever `parse` captured by reference must still be alive then. An option
    // that was not given leaves its setting untouched.
    auto* opt = app_.add_option_function<std::string>(
        flag,
        [this, flag, parse](const std::string& value) {
          // `fail` throws a `ValidationError`, which is a `ParseError`, so the first refused value
          // ends the parse and reaches the last catch in `ParseSettings`.
          if (std::optional<std::string> why = parse(value)) fail(flag, value, *why);
        },
        std::move(help));
    // `default_str` is text for the help page and sets nothing; the real default is what the
    // setting holds before the parse. The variable's name is derived from the flag, and a caller
    // can replace it on the returned option.
    opt->envname(envName(flag))->type_name(std::move(type))->default_str(std::move(defaultText));
    // A flag given again overrides the earlier one (an image's arguments, then the user's).
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return opt;
  }

  // A comma-separated list; each item is trimmed and checked by `check`.
  template <class Check>
  CLI::Option* AddList(const std::string& flag, std::string type, std::string help,
                       std::vector<std::string>& into, Check check) {
    auto* opt = app_.add_option_function<std::vector<std::string>>(
        flag,
        [this, flag, &into, check](const std::vector<std::string>& values) {
          // The given list replaces what `into` held instead of adding to it.
          into.clear();
          for (const auto& raw : values) {
            const std::string item(util::Trim(raw));
            // Empty items are skipped, so "a, ,b" and a trailing comma are accepted, and `check`
            // need not handle empty text.
            if (item.empty()) continue;
            // The message names the one bad item rather than the whole list, which may be long.
            if (std::optional<std::string> why = check(item)) fail(flag, item, *why);
            into.push_back(item);
          }
        },
        std::move(help));
    opt->envname(envName(flag))->type_name(std::move(type))->default_str("none")->delimiter(',');
    return opt;
  }

 private:
  [[noreturn]] void fail(const std::string& flag, const std::string& value,
                         const std::string& why) const {
    // A value whose flag is not on the command line came from the environment, so the variable is
    // named instead. The name is rebuilt with `envName`; --jwt-key has a variable of another name,
    // which does not matter here because its parser refuses nothing.
    const std::string from = given_.contains(flag) ? flag : envName(flag);
    throw CLI::ValidationError(fmt::format("{} \"{}\": {}", from, value, why));
  }

  CLI::App& app_;
  std::set<std::string> given_;
};

// Bridges `ParseDuration` to what `Options::Add` expects, where a returned text means refusal.
// `into` is written on success alone, so a refused value leaves the earlier setting in place.
std::optional<std::string> durationInto(std::string_view text, milliseconds& into) {
  std::string why;
  if (auto d = ParseDuration(text, &why)) {
    into = *d;
    return std::nullopt;
  }
  return why;
}

// As `durationInto`, with a range whose two ends are both allowed. The default minimum of 0 lets 0
// through for the settings where it means no cap.
std::optional<std::string> sizeInto(std::string_view text, std::uint64_t& into,
                                    std::uint64_t min = 0,
                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  std::string why;
  const auto n = ParseSize(text, &why);
  if (!n) return why;
  if (*n < min || *n > max) {
    return fmt::format("must be from {} to {}", FormatSize(min), FormatSize(max));
  }
  into = *n;
  return std::nullopt;
}

// The range is that of the setting's own type, since `from_chars` parses straight into an `Int`.
template <class Int>
std::optional<std::string> countInto(std::string_view text, Int& into) {
  // Tested first for the clearer reason, and because a signed `Int` would otherwise take "-5" as a
  // number.
  if (text.starts_with('-')) return "must not be negative";
  Int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return "too large";
  // The whole text must be used up: "12x" stops at the 'x' and is refused, and so is empty text,
  // which has no digits.
  if (ec != std::errc() || end != text.data() + text.size()) return "not a whole number";
  into = n;
  return std::nullopt;
}

// A host name (letters, digits, '-', '.', '_'), an IPv4 address or an IPv6 address in
// brackets; no port, since any port of an allowed name is allowed.
std::optional<std::string> checkHostName(std::string_view name) {
  // Empty text would pass this function, so the callers deal with it first: `AddList` skips empty
  // items, `checkOrigin` refuses an empty host, and `ValidAddress` accepts one before it gets
  // here.
  if (name.size() > 255) return "too long for a host name";
  if (name.starts_with('[')) {
    if (!name.ends_with(']')) return "an IPv6 address needs its closing bracket";
    boost::system::error_code ec;
    // A lone "[" fails the bracket test above, so the text has at least two characters and the
    // length cannot wrap. The overload with an error code reports a bad address without throwing.
    boost::asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
    if (ec) return "not an IPv6 address";
    return std::nullopt;
  }
  for (char c : name) {
    const bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '.' || c == '_';
    // Comes before the general refusal so that "example.com:8080" is answered with the reason that
    // helps, not with "not a host name".
    if (c == ':') return "a host name without a port (every port of an allowed name is allowed)";
    if (!ok) return "not a host name";
  }
  return std::nullopt;
}

// "*", or "scheme://host[:port]" as a browser writes it in an Origin header.
std::optional<std::string> checkOrigin(std::string_view origin) {
  if (origin == "*") return std::nullopt;
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return "an origin is scheme://host[:port]";
  for (char c : origin.substr(0, sep)) {
    if (!(isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
          c == '.')) {
      return "not a URL scheme";
    }
  }
  std::string_view hostPort = origin.substr(sep + 3);
  // This also refuses a bare trailing slash: a browser's Origin header has none, so such an entry
  // would not equal what the browser sends.
  if (hostPort.find('/') != std::string_view::npos) return "an origin has no path";
  const std::size_t colon = hostPort.rfind(':');
  std::string_view host = hostPort;
  // The last colon of "[::1]" lies inside the address; what follows it, ":1]", ends with the
  // bracket and is not taken for a port. In "[::1]:8443" the rest is ":8443", so the port is split
  // off.
  if (colon != std::string_view::npos && !hostPort.substr(colon).ends_with(']')) {
    const std::string_view port = hostPort.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) {
      return "not a port";
    }
    host = hostPort.substr(0, colon);
  }
  if (host.empty()) return "an origin needs a host";
  if (auto why = checkHostName(host)) return why;
  return std::nullopt;
}

// Puts the JWT key into `s` from `file` or NUBO_JWT_KEY and checks that it fits the
// algorithm; why not, or nothing. The key itself never shows in a message.
std::optional<std::string> readJwtKey(Settings& s, const std::string& file,
                                      const std::set<std::string>& given) {
  // An empty variable counts as unset, as it does for the flags.
  const char* env = std::getenv("NUBO_JWT_KEY");
  const bool fromEnv = env != nullptr && *env != '\0';
  if (file.empty() && !fromEnv) return std::nullopt;
  // With both sources set there is no order of preference: guessing could verify tokens with a key
  // the operator thinks is replaced.
  if (!file.empty() && fromEnv) return "give the JWT key by --jwt-key FILE or NUBO_JWT_KEY, not both";
  // Names the source for the messages below: the variable alone when it holds the key, so that its
  // content is not printed, or the flag or variable together with the file's path.
  const std::string from =
      fromEnv ? "NUBO_JWT_KEY"
              : fmt::format("{} \"{}\"", given.contains("--jwt-key") ? "--jwt-key" : "NUBO_JWT_KEY_FILE",
                            file);
  if (fromEnv) {
    s.jwtKey = env;
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fmt::format("{}: cannot read the file", from);
    constexpr std::size_t maxKey = 64 << 10;
    // The bytes are taken as they are, in binary mode and without trimming here, so a line end at
    // the end of a file with an HS256 secret is part of what is stored.
    s.jwtKey.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (s.jwtKey.size() > maxKey) return fmt::format("{}: larger than a key", from);
    if (s.jwtKey.empty()) return fmt::format("{}: the file is empty", from);
  }
  if (s.jwtAlgorithm.empty()) return fmt::format("{} needs --jwt-algorithm (HS256, RS256 or ES256)", from);
  // Builds a verifier as a trial and drops it again. A key that does not fit the algorithm thus
  // stops the start instead of showing up at a client's first upgrade.
  if (auto [verifier, why] = JwtFromSettings(s); !verifier) return fmt::format("{}: {}", from, why);
  return std::nullopt;
}

// Written by hand for the help and the error text; it has to be kept in step with the table in
// `LogLevel`.
std::string joinLevels() { return "all, debug, info, warn, error, none"; }

}  // namespace

std::optional<milliseconds> ParseDuration(std::string_view text, std::string* why) {
  // The one number accepted without a unit; "30" is refused below because it could mean seconds or
  // milliseconds.
  if (text == "0") return milliseconds{0};
  if (text.starts_with('-')) {
    setWhy(why, "must not be negative");
    return std::nullopt;
  }
  const auto number = leadingNumber(text);
  if (!number) {
    setWhy(why, "not a duration (500ms, 30s, 2m, 1h; 0 for off)");
    return std::nullopt;
  }
  const auto [n, unit] = *number;
  // "1.5s" splits into 1 and ".5s". It is caught here to say what to write instead; the loop below
  // would report an unknown unit ".5s".
  if (unit.starts_with('.')) {
    setWhy(why, "whole numbers only: 1500ms rather than 1.5s");
    return std::nullopt;
  }
  if (unit.empty()) {
    setWhy(why, "a duration needs a unit: ms, s, m or h (0 alone means off)");
    return std::nullopt;
  }
  for (const Unit& u : durationUnits) {
    if (unit != u.name) continue;
    // The limit is the largest count `milliseconds` can hold, which is signed, so the cast below
    // cannot turn a huge value negative. "2m" gives 2 * 60000 = 120000 ms.
    const auto ms = times(n, u.factor, static_cast<std::uint64_t>(milliseconds::max().count()));
    if (!ms) {
      setWhy(why, "too long");
      return std::nullopt;
    }
    return milliseconds{static_cast<milliseconds::rep>(*ms)};
  }
  setWhy(why, fmt::format("unknown unit \"{}\" (ms, s, m or h)", unit));
  return std::nullopt;
}

// Follows the same steps as `ParseDuration`, except that a bare number is valid and means bytes:
// "64KiB" gives 64 * 1024 = 65536, and so does "65536". A fraction such as "1.5MiB" ends as the
// unknown unit ".5MiB".
std::optional<std::uint64_t> ParseSize(std::string_view text, std::string* why) {
  if (text.starts_with('-')) {
    setWhy(why, "a size must not be negative");
    return std::nullopt;
  }
  const auto number = leadingNumber(text);
  if (!number) {
    setWhy(why, "not a size (bytes, or a number with B, KiB, MiB or GiB)");
    return std::nullopt;
  }
  const auto [n, unit] = *number;
  if (unit.empty()) return n;
  for (const Unit& u : sizeUnits) {
    if (unit != u.name) continue;
    const auto bytes = times(n, u.factor, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) {
      setWhy(why, "too large");
      return std::nullopt;
    }
    return *bytes;
  }
  setWhy(why, fmt::format("unknown unit \"{}\" (B, KiB, MiB or GiB)", unit));
  return std::nullopt;
}

bool ValidAddress(std::string_view text, std::string* why) {
  const auto hostPort = util::SplitHostPort(text);
  if (!hostPort) {
    setWhy(why, "an address is host:port");
    return false;
  }
  const std::string& port = hostPort->port;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Each condition catches another input: "8888x" leaves text over, "0" parses but is refused, and
  // 70000 fits in `unsigned` but is no port.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 ||
      n > 65535) {
    setWhy(why, "the port must be a number from 1 to 65535");
    return false;
  }
  // Cut from the text itself rather than taken from the split result, so that the brackets of an
  // IPv6 address are still there for the checks below.
  const std::string_view hostPart = text.substr(0, text.rfind(':'));
  // An empty host, as in ":8888", is a valid address.
  if (hostPart.empty()) return true;
  // Without brackets it is unclear where an IPv6 address ends and the port begins. This goes
  // before `checkHostName`, whose answer to a colon is about ports and would mislead here.
  if (hostPart.find(':') != std::string_view::npos && !hostPart.starts_with('[')) {
    setWhy(why, "an IPv6 address goes in brackets: [::1]:8888");
    return false;
  }
  if (auto bad = checkHostName(hostPart)) {
    setWhy(why, *bad);
    return false;
  }
  return true;
}

// The names are matched with their case, so "INFO" is not a level.
std::optional<int> LogLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, int> levels[] = {
      {"all", log::LevelAll},   {"debug", log::LevelDebug}, {"info", log::LevelInfo},
      {"warn", log::LevelWarn}, {"error", log::LevelError}, {"none", log::LevelNone}};
  for (const auto& [n, level] : levels) {
    if (n == name) return level;
  }
  return std::nullopt;
}

// Writes the largest unit that divides the value evenly, so nothing is rounded and `ParseDuration`
// reads the text back to the same value: 120000 ms is "2m", while 90000 ms is "90s" because it is
// not a whole number of minutes. Expects a duration that is not negative.
std::string FormatDuration(milliseconds d) {
  const auto ms = static_cast<std::uint64_t>(d.count());
  // Zero is divisible by every factor, so without this line it would come out as "0h" rather than
  // the "0" the help speaks of.
  if (ms == 0) return "0";
  for (auto it = std::rbegin(durationUnits); it != std::rend(durationUnits); ++it) {
    if (ms % it->factor == 0) return fmt::format("{}{}", ms / it->factor, it->name);
  }
  return fmt::format("{}ms", ms);
}

// The same for bytes: 65536 becomes "64KiB", and 1536, which is not a whole number of KiB plus
// nothing, stays "1536B".
std::string FormatSize(std::uint64_t bytes) {
  if (bytes == 0) return "0";
  for (auto it = std::rbegin(sizeUnits); it != std::rend(sizeUnits); ++it) {
    if (bytes % it->factor == 0) return fmt::format("{}{}", bytes / it->factor, it->name);
  }
  return fmt::format("{}B", bytes);
}

// The source of the production values, both for the help text and for what --production applies. A
// value added here takes effect once `ParseSettings` also has a `keep` line for its flag, and
// shows in the help through `prodNote`. Fields not set here have their ordinary defaults.
Settings ProductionSettings() {
  Settings s;
  s.headerTimeout = std::chrono::seconds(10);
  s.idleTimeout = std::chrono::seconds(60);
  // Together with the pong timeout below, this gives a peer that went silent about 25 + 10 = 35
  // seconds before it is closed.
  s.pingInterval = std::chrono::seconds(25);
  s.pongTimeout = std::chrono::seconds(10);
  s.maxMessage = 64 << 10;
  s.maxUnsent = 1 << 20;
  s.slowConsumer = SlowConsumer::Close;
  s.maxConnectionsPerAddress = 100;
  // 256 MiB for all connections together, which is room for 4096 messages of the largest size set
  // above (64 KiB).
  s.inputBudget = 256ull << 20;
  s.maxAuthFailures = 5;
  // Counts across connections, where the limit above is for one: four connections with five
  // refused calls each reach it.
  s.maxAuthFailuresPerAddress = 20;
  s.peerWarnings = 10;
  s.writeTimeout = std::chrono::seconds(30);
  s.maxTopics = 128;
  s.maxPublish = 64 << 10;
  s.publishRate = 20;
  // 16 MiB holds 256 publications of the largest size allowed above.
  s.brokerBuffer = 16 << 20;
  s.shutdownGrace = std::chrono::seconds(10);
  s.production = true;
  return s;
}

// An empty `exitStatus` in the result means the settings can be used; otherwise the status and the
// message say how to end, and the settings may be half filled. The order matters: program
// defaults, registration, parse, production values, then the checks that look at several settings.
ParsedSettings ParseSettings(int argc, const char* const* argv, const Program& program) {
  ParsedSettings out;
  // The callbacks registered below hold references into this object, so it must stay where it is
  // until the parse is over.
  Settings& s = out.settings;
  // The program's defaults go in before the options are registered, because the help's default
  // texts are made from `s` at that moment.
  s.listen = program.defaultListen;
  s.presenceTtl = program.presenceTtl;
  const Settings prod = ProductionSettings();

  CLI::App app(
      program.summary +
      "\nEvery flag is also read from the environment variable shown beside it; a flag wins.\n"
      "Without any, it listens on " + program.defaultListen +
      " and has no limits or timeouts beyond the built-in ones.",
      program.name);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", fmt::format("{} {}", program.name, Version()),
                       "Print the version and exit");
  app.get_formatter()->column_width(44);
  app.footer(
      "Durations take a unit: 500ms, 30s, 2m, 1h (0 alone means off).\n"
      "Sizes are bytes, or a number with B, KiB, MiB or GiB (64KiB = 65536 bytes).\n"
      "An empty environment variable counts as unset.\n" +
      program.notes);

  Options opts(app, argc, argv);
  // Makes a parser bound to one field by reference. `into` refers to the setting itself, not to a
  // local of this lambda, so the returned parser stays valid for as long as `s` does.
  auto duration = [](milliseconds& into) {
    return [&into](const std::string& v) { return durationInto(v, into); };
  };
  auto prodNote = [](std::string what, std::string value) {
    return fmt::format("{} [production: {}]", std::move(what), std::move(value));
  };

  opts.Add("--listen", "ADDRESS", s.listen,
           "host:port the HTTP and WebSocket server listens on (0.0.0.0:8888 for every IPv4 "
           "address)",
           [&s](const std::string& v) -> std::optional<std::string> {
             std::string why;
             if (!ValidAddress(v, &why)) return why;
             s.listen = v;
             return std::nullopt;
           });
  opts.Add("--web-root", "DIR", "working directory",
           "Folder the page and nubo.js are served from (nubo-server: test_nubo.html)",
           [&s](const std::string& v) -> std::optional<std::string> {
             std::error_code ec;
             // The overload with an error code does not throw; a path that is missing or cannot be
             // examined gives false and the same refusal.
             if (!std::filesystem::is_directory(v, ec)) return "not a directory";
             s.webRoot = v;
             return std::nullopt;
           });
  opts.Add("--tls-cert", "FILE", "off",
           "PEM certificate chain: the listener speaks HTTPS and WSS (TLS 1.2 and 1.3) with it "
           "and --tls-key; both are read again on SIGHUP",
           [&s](const std::string& v) -> std::optional<std::string> {
             // Empty text stands for "not given" in the pair check after the parse, so
             // "--tls-cert=" is refused instead of quietly serving without TLS.
             if (v.empty()) return "empty";
             s.tlsCert = v;
             return std::nullopt;
           });
  opts.Add("--tls-key", "FILE", "off", "PEM private key of the --tls-cert certificate",
           [&s](const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return "empty";
             s.tlsKey = v;
             return std::nullopt;
           });
  opts.AddList("--allowed-hosts", "NAME,...",
               "Host names requests may name besides the loopback ones (comma separated; any "
               "port). Given with a non-loopback --listen, only these and the loopback names pass",
               s.allowedHosts, checkHostName);
  opts.AddList("--allowed-origins", "ORIGIN,...",
               "Origins (scheme://host[:port], or *) whose pages may open /ws besides the "
               "same-origin ones (comma separated)",
               s.allowedOrigins, checkOrigin);
  opts.AddList("--trusted-proxies", "ADDRESS,...",
               "Reverse proxies (IPv4/IPv6 addresses or CIDR ranges, comma separated) whose "
               "X-Forwarded-For or Forwarded header gives the client's address",
               s.trustedProxies, http::TrustedProxies::Check);
  opts.Add("--log-level", "LEVEL", s.logLevel, "Level of the engine's log: " + joinLevels(),
           [&s](const std::string& v) -> std::optional<std::string> {
             // Looks the name up just to check it; the setting keeps the name, not the number.
             if (!LogLevel(v)) return "not a level: " + joinLevels();
             s.logLevel = v;
             return std::nullopt;
           });
  opts.Add("--log-format", "FORMAT", s.logFormat,
           "Records as text lines, or one JSON object per line (json)",
           [&s](const std::string& v) -> std::optional<std::string> {
             if (v != "text" && v != "json") return "must be text or json";
             s.logFormat = v;
             return std::nullopt;
           });
  opts.Add(
      "--header-timeout", "DURATION", FormatDuration(s.headerTimeout),
      prodNote("Time to receive a request's header; 0 = off", FormatDuration(prod.headerTimeout)),
      duration(s.headerTimeout));
  opts.Add("--idle-timeout", "DURATION", FormatDuration(s.idleTimeout),
           prodNote("Time a kept-alive HTTP connection may wait for its next request; 0 = off",
                    FormatDuration(prod.idleTimeout)),
           duration(s.idleTimeout));
  opts.Add("--body-timeout", "DURATION", "as --header-timeout",
           "Time to receive a request's body once its header arrived; 0 = the header timeout",
           duration(s.bodyTimeout));
  opts.Add("--write-timeout", "DURATION", FormatDuration(s.writeTimeout),
           prodNote("A write (HTTP reply or WebSocket backlog) that makes no progress for this "
                    "long closes the connection; 0 = off",
                    FormatDuration(prod.writeTimeout)),
           duration(s.writeTimeout));
  opts.Add("--ping-interval", "DURATION", FormatDuration(s.pingInterval),
           prodNote("Time between WebSocket pings to a silent peer; 0 = off",
                    FormatDuration(prod.pingInterval)),
           duration(s.pingInterval));
  opts.Add("--pong-timeout", "DURATION", FormatDuration(s.pongTimeout),
           prodNote("Silence after a ping before the connection is closed with 1001; 0 = off",
                    FormatDuration(prod.pongTimeout)),
           duration(s.pongTimeout));
  opts.Add("--max-message", "SIZE", FormatSize(s.maxMessage),
           prodNote(fmt::format("Largest incoming WebSocket message ({} to {}); larger: close "
                                "1009",
                                FormatSize(minMaxMessage), FormatSize(DefaultMaxMessage)),
                    FormatSize(prod.maxMessage)),
           [&s](const std::string& v) {
             // Unlike the other sizes, 0 is refused here: there is no "no cap" above the
             // transport's own bound, and less than a header could carry no message.
             return sizeInto(v, s.maxMessage, minMaxMessage, DefaultMaxMessage);
           });
  opts.Add("--max-unsent", "SIZE", FormatSize(s.maxUnsent),
           prodNote("Cap on a client's unsent data (send queue and socket backlog); 0 = none",
                    FormatSize(prod.maxUnsent)),
           [&s](const std::string& v) { return sizeInto(v, s.maxUnsent); });
  opts.Add("--slow-consumer", "drop|close", "drop",
           prodNote("At --max-unsent: drop the pushes that do not fit, or close the client with "
                    "1008",
                    "close"),
           [&s](const std::string& v) -> std::optional<std::string> {
             if (v == "drop") {
               s.slowConsumer = SlowConsumer::Drop;
             } else if (v == "close") {
               s.slowConsumer = SlowConsumer::Close;
             } else {
               return "must be drop or close";
             }
             return std::nullopt;
           });
  opts.Add("--max-connections", "COUNT", "0",
           "WebSocket connections the engine serves at once; 0 = no cap",
           [&s](const std::string& v) { return countInto(v, s.maxConnections); });
  opts.Add("--max-connections-per-address", "COUNT", "0",
           prodNote("Connections from one remote IP address; 0 = no cap",
                    std::to_string(prod.maxConnectionsPerAddress)),
           [&s](const std::string& v) { return countInto(v, s.maxConnectionsPerAddress); });
  opts.Add("--max-open-connections", "COUNT", "0",
           "Open TCP connections in total, HTTP and WebSocket, on every listener; more are "
           "closed at once; 0 = no cap",
           [&s](const std::string& v) { return countInto(v, s.maxOpenConnections); });
  opts.Add("--input-budget", "SIZE", FormatSize(s.inputBudget),
           prodNote("Incoming bytes all connections may hold buffered; above it new large "
                    "messages get close 1009; 0 = none",
                    FormatSize(prod.inputBudget)),
           [&s](const std::string& v) { return sizeInto(v, s.inputBudget); });
  opts.Add("--max-auth-failures", "COUNT", "0",
           prodNote("Refused /auth calls on one connection before it is closed; 0 = no cap",
                    std::to_string(prod.maxAuthFailures)),
           [&s](const std::string& v) { return countInto(v, s.maxAuthFailures); });
  opts.Add("--max-auth-failures-per-address", "COUNT", "0",
           prodNote("Refused /auth calls from one IP address, across its connections, after "
                    "which it is locked out for a time that doubles with each lockout; 0 = off",
                    std::to_string(prod.maxAuthFailuresPerAddress)),
           [&s](const std::string& v) { return countInto(v, s.maxAuthFailuresPerAddress); });
  // For a program without topics these flags do not exist: giving one is an error, they are absent
  // from the help, and the `keep` calls for them further down find no option and do nothing.
  if (program.topics) {
    opts.Add("--max-topics", "COUNT", "0",
             prodNote("Topics one connection may be in; 0 = no cap",
                      std::to_string(prod.maxTopics)),
             [&s](const std::string& v) { return countInto(v, s.maxTopics); });
    opts.Add("--max-publish", "SIZE", FormatSize(s.maxPublish),
             prodNote("Largest publication (method and body); a larger one is refused; 0 = no "
                      "cap",
                      FormatSize(prod.maxPublish)),
             [&s](const std::string& v) { return sizeInto(v, s.maxPublish); });
    opts.Add("--publish-rate", "COUNT", "0",
             prodNote("Publications per second one connection may make (a burst of as many); "
                      "more are refused; 0 = no cap",
                      std::to_string(prod.publishRate)),
             [&s](const std::string& v) { return countInto(v, s.publishRate); });
    opts.Add("--broker-buffer", "SIZE", FormatSize(s.brokerBuffer),
             prodNote("Bytes of publications held for a broker that is slow or away; beyond it "
                      "publications are refused; 0 = no cap",
                      FormatSize(prod.brokerBuffer)),
             [&s](const std::string& v) { return sizeInto(v, s.brokerBuffer); });
    opts.Add("--history-size", "COUNT", "0",
             "Publications kept per topic, so that members who come back with their last "
             "position get what they missed; each publication then carries its position; "
             "0 = no history",
             [&s](const std::string& v) { return countInto(v, s.historySize); });
    opts.Add("--history-ttl", "DURATION", FormatDuration(s.historyTtl),
             "Age past which a kept publication is no longer replayed; 0 = kept until the "
             "history size pushes it out",
             duration(s.historyTtl));
    opts.Add("--max-recovery", "COUNT", "0",
             "Publications one join may replay; a larger gap is answered \"not recovered\"; "
             "0 = the history size",
             [&s](const std::string& v) { return countInto(v, s.maxRecovery); });
    opts.Add("--presence-ttl", "DURATION", FormatDuration(s.presenceTtl),
             "Presence: who is in each topic, across the nodes of a broker; a node that dies "
             "has its members gone from the others' lists within this time; 0 = off",
             duration(s.presenceTtl));
    opts.Add("--api", "ADDRESS", "off",
             "host:port of the publish API for other services (POST /publish, GET "
             "/topics/NAME); its bearer key is read from NUBO_API_KEY",
             [&s](const std::string& v) -> std::optional<std::string> {
               std::string why;
               if (!ValidAddress(v, &why)) return why;
               s.api = v;
               return std::nullopt;
             });
  }
  opts.Add("--peer-warnings", "COUNT", "0",
           prodNote("Warnings one connection's messages may cause per second (a method not "
                    "found, a bad command); the rest are counted in one line; 0 = every one",
                    std::to_string(prod.peerWarnings)),
           [&s](const std::string& v) { return countInto(v, s.peerWarnings); });
  opts.Add("--metrics", "ADDRESS", "off",
           "host:port of a second listener serving /metrics (Prometheus) and /healthz",
           [&s](const std::string& v) -> std::optional<std::string> {
             std::string why;
             if (!ValidAddress(v, &why)) return why;
             s.metrics = v;
             return std::nullopt;
           });
  opts.Add("--shutdown-grace", "DURATION", FormatDuration(s.shutdownGrace),
           prodNote("On SIGTERM/SIGINT: stop accepting, close clients with 1001 and drain "
                    "within this time, exit 0; 0 = end at once",
                    FormatDuration(prod.shutdownGrace)),
           duration(s.shutdownGrace));
  // The callback notes just the path. The file is read after the parse, because checking the key
  // needs the algorithm and the flags may come in either order.
  std::string jwtKeyFile;
  // The variable set at the end of this call replaces the derived NUBO_JWT_KEY, which holds the
  // key itself; under that name the key would be taken for a file path and could be printed in an
  // error.
  opts.Add("--jwt-key", "FILE", "off",
           "Verify a JWT on each WebSocket upgrade with this key: a PEM public key (RS256, "
           "ES256) or the HS256 secret's bytes; NUBO_JWT_KEY may hold the key itself instead",
           [&jwtKeyFile](const std::string& v) -> std::optional<std::string> {
             jwtKeyFile = v;
             return std::nullopt;
           })
      ->envname("NUBO_JWT_KEY_FILE");
  opts.Add("--jwt-algorithm", "HS256|RS256|ES256", "none",
           "The one algorithm tokens must be signed with (required with a key)",
           [&s](const std::string& v) -> std::optional<std::string> {
             if (!ParseJwtAlgorithm(v)) return "must be HS256, RS256 or ES256";
             s.jwtAlgorithm = v;
             return std::nullopt;
           });
  opts.Add("--jwt-audience", "TEXT", "not checked", "The \"aud\" a token must name",
           [&s](const std::string& v) -> std::optional<std::string> {
             s.jwtAudience = v;
             return std::nullopt;
           });
  opts.Add("--jwt-issuer", "TEXT", "not checked", "The \"iss\" a token must have",
           [&s](const std::string& v) -> std::optional<std::string> {
             s.jwtIssuer = v;
             return std::nullopt;
           });
  opts.Add("--jwt-leeway", "DURATION", FormatDuration(s.jwtLeeway),
           "Clock skew allowed when checking a token's \"exp\" and \"nbf\"",
           duration(s.jwtLeeway));
  opts.Add("--jwt-topics-claim", "NAME", "none",
           "Claim listing the topics a token's holder may join and publish to: [\"room-*\"] or "
           "{\"join\": [...], \"publish\": [...]}",
           [&s](const std::string& v) -> std::optional<std::string> {
             s.jwtTopicsClaim = v;
             return std::nullopt;
           });
  // Switches go to CLI11 directly, not through `Options`, so their variables are named by hand.
  // The pointers are kept to ask after the parse whether the switch was given.
  auto* jwtRequired = app.add_flag("--jwt-required", s.jwtRequired,
                                   "Refuse an upgrade without a token (401); else it is served "
                                   "with no identity")
                          ->envname("NUBO_JWT_REQUIRED");
  auto* jwtTopicsRequired =
      app.add_flag("--jwt-topics-required", s.jwtTopicsRequired,
                   "A token without the topics claim may join and publish to no topic (else "
                   "to every one)")
          ->envname("NUBO_JWT_TOPICS_REQUIRED");
  // Lets the program register options of its own, which has to happen before the parse.
  if (program.extra) program.extra(app);
  auto* production =
      app.add_flag("--production", s.production,
                   "Apply the production values shown above to every setting not given "
                   "explicitly (by flag or variable)")
          ->envname("NUBO_PRODUCTION");

  // Help and version requests arrive as exceptions derived from `ParseError`, so their handlers
  // must come first; behind the general one they would end as errors with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out.exitStatus = 0;
    out.message = app.help();
    return out;
  } catch (const CLI::CallForVersion& v) {
    out.exitStatus = 0;
    out.message = fmt::format("{}\n", v.what());
    return out;
  } catch (const CLI::ParseError& e) {
    std::string line = e.what();
    // Keeps the message to one line even when the refused value contains line breaks.
    std::replace(line.begin(), line.end(), '\n', ' ');
    out.exitStatus = 2;
    out.message = fmt::format("{}: {} (see --help)\n", program.name, line);
    return out;
  }

  // "--production=false" counts as given but leaves the setting false, so both parts are tested.
  if (production->count() > 0 && s.production) {
    // Each production value, unless its flag or variable was given.
    auto keep = [&app](const char* flag, auto& into, const auto& value) {
      // `count` includes a value from the environment, so a setting given either way stays, even
      // one equal to the ordinary default: "--idle-timeout 0" keeps the timeout off in production.
      // An option that was not registered yields null and is passed over.
      const CLI::Option* opt = app.get_option_no_throw(flag);
      if (opt && opt->count() == 0) into = value;
    };
    keep("--header-timeout", s.headerTimeout, prod.headerTimeout);
    keep("--idle-timeout", s.idleTimeout, prod.idleTimeout);
    // `ProductionSettings` sets no body timeout, so this copies the ordinary default; the same
    // goes for --max-connections and --max-open-connections below.
    keep("--body-timeout", s.bodyTimeout, prod.bodyTimeout);
    keep("--write-timeout", s.writeTimeout, prod.writeTimeout);
    keep("--ping-interval", s.pingInterval, prod.pingInterval);
    keep("--pong-timeout", s.pongTimeout, prod.pongTimeout);
    keep("--max-message", s.maxMessage, prod.maxMessage);
    keep("--max-unsent", s.maxUnsent, prod.maxUnsent);
    keep("--slow-consumer", s.slowConsumer, prod.slowConsumer);
    keep("--max-connections", s.maxConnections, prod.maxConnections);
    keep("--max-connections-per-address", s.maxConnectionsPerAddress,
         prod.maxConnectionsPerAddress);
    keep("--max-open-connections", s.maxOpenConnections, prod.maxOpenConnections);
    keep("--input-budget", s.inputBudget, prod.inputBudget);
    keep("--max-auth-failures", s.maxAuthFailures, prod.maxAuthFailures);
    keep("--max-auth-failures-per-address", s.maxAuthFailuresPerAddress,
         prod.maxAuthFailuresPerAddress);
    keep("--peer-warnings", s.peerWarnings, prod.peerWarnings);
    keep("--max-topics", s.maxTopics, prod.maxTopics);
    keep("--max-publish", s.maxPublish, prod.maxPublish);
    keep("--publish-rate", s.publishRate, prod.publishRate);
    keep("--broker-buffer", s.brokerBuffer, prod.brokerBuffer);
    keep("--shutdown-grace", s.shutdownGrace, prod.shutdownGrace);
  }
  // True when exactly one of the two is given. With just the key set, the message reads "--tls-key
  // needs --tls-cert too".
  if (s.tlsCert.empty() != s.tlsKey.empty()) {
    out.exitStatus = 2;
    out.message = fmt::format("{}: {} needs {} too\n", program.name,
                              s.tlsCert.empty() ? "--tls-key" : "--tls-cert",
                              s.tlsCert.empty() ? "--tls-cert" : "--tls-key");
    return out;
  }
  if (std::optional<std::string> why = readJwtKey(s, jwtKeyFile, givenFlags(argc, argv))) {
    out.exitStatus = 2;
    out.message = fmt::format("{}: {}\n", program.name, *why);
    return out;
  }
  // An empty key here means that none was given, since `readJwtKey` refuses an empty file. JWT
  // settings without a key are an error because the server would otherwise start without checking
  // tokens while its settings suggest that it does.
  if (s.jwtKey.empty()) {
    for (const char* flag : {"--jwt-algorithm", "--jwt-audience", "--jwt-issuer", "--jwt-leeway",
                             "--jwt-topics-claim"}) {
      // Asks whether the flag was given, not whether its value differs, so repeating the default
      // is refused too. `get_option` throws on an unknown name; these five are registered for
      // every program.
      if (app.get_option(flag)->count() == 0) continue;
      out.exitStatus = 2;
      out.message = fmt::format("{}: {} needs a key: --jwt-key FILE or NUBO_JWT_KEY\n",
                                program.name, flag);
      return out;
    }
    for (const CLI::Option* flag : {jwtRequired, jwtTopicsRequired}) {
      if (flag->count() == 0) continue;
      out.exitStatus = 2;
      out.message = fmt::format("{}: {} needs a key: --jwt-key FILE or NUBO_JWT_KEY\n",
                                program.name, flag->get_name());
      return out;
    }
  }
  // The program's own check goes last, so it sees the settings with the production values applied.
  if (program.check) {
    if (std::optional<std::string> why = program.check(s)) {
      out.exitStatus = 2;
      out.message = fmt::format("{}: {}\n", program.name, *why);
    }
  }
  return out;
}

Program ServerProgram() {
  Program p;
  p.check = [](const Settings& s) -> std::optional<std::string> {
    // Outside production the built-in key is accepted, so a trial run needs no set-up.
    if (!s.production) return std::nullopt;
    const char* key = std::getenv("NUBO_ACCESS_KEY");
    if (key != nullptr && std::string_view(key) != "qzj") return std::nullopt;
    return "--production needs an access key of its own: set NUBO_ACCESS_KEY (the built-in "
           "key is public)";
  };
  return p;
}

// The view owns nothing, so the macro must stand for text that lives as long as the process, such
// as a string literal.
std::string_view Version() { return NUBO_VERSION; }

Settings SettingsOrExit(int argc, const char* const* argv, const Program& program) {
  ParsedSettings parsed = ParseSettings(argc, argv, program);
  if (parsed.exitStatus) {
    // Help and version text goes to standard output, where it can be piped; errors go to standard
    // error. The text is written to the descriptor before `_exit`, which runs no destructors and
    // flushes no stdio buffers.
    log::WriteAll(*parsed.exitStatus == 0 ? STDOUT_FILENO : STDERR_FILENO, parsed.message);
    ::_exit(*parsed.exitStatus);
  }
  // The explicit move is needed because a member of a local is not moved from implicitly on
  // return; without it the settings would be copied.
  return std::move(parsed.settings);
}

}  // namespace nubo::app
