/*
 * Checks how command-line flags and NUBO_* variables become one Settings value, or an exit status
 * with a message. Cases go through parse, which sets the variables, builds an argv and calls
 * ParseSettings, so nothing here starts a server. An empty exitStatus means the settings can be
 * used, 0 means the text asked for was produced, and 2 means a value was refused. Larger sets of
 * cases are tables of rows run by one loop, so a new case is usually a new row.
 */
#include "app/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nubo::app {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one case and restores them after, so that cases do not see
// each other's (or the caller's) NUBO_* values.
class ScopedEnv {
 public:
  // Changes the environment of the whole process, so no other thread may read or set variables
  // while an instance lives. List a name once: a second entry would save the value set by the
  // first as the old one.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv runs, because setenv may invalidate the pointer that
      // getenv returned. A variable that was set but empty is kept as an empty string, apart from
      // nullopt for one that was not set.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Runs on each way out of the scope, also when parsing throws. Variables that did not exist
  // before are removed instead of being left empty.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Name and earlier value, in the order they were set; nullopt means the variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs ParseSettings as if started with `args` and the variables in `env`. `args` leaves out the
// program name, which is added here. It is taken by value because that insertion changes it.
ParsedSettings parse(std::vector<std::string> args,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     const Program& program = {}) {
  // Lives until the return value has been built, so ParseSettings still sees the variables; they
  // are put back after that.
  ScopedEnv scoped(env);
  args.insert(args.begin(), "nubo-server");
  // The pointers refer to the strings in `args`, so the program name has to be inserted first: a
  // later insertion could move the strings and leave the pointers dangling. There is no null
  // pointer at the end, and the count alone marks where the arguments stop.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseSettings(static_cast<int>(argv.size()), argv.data(), program);
}

TEST(Settings, VersionAndLogFormat) {
  const ParsedSettings version = parse({"--version"});
  // exitStatus is optional, and an empty one does not equal 0, so this also fails if parsing
  // merely succeeded.
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.message, fmt::format("nubo-server {}\n", Version()));
  EXPECT_EQ(parse({}).settings.logFormat, "text");
  EXPECT_EQ(parse({"--log-format", "json"}).settings.logFormat, "json");
  // The message for a bad variable names the variable, not the flag it mirrors.
  const ParsedSettings bad = parse({}, {{"NUBO_LOG_FORMAT", "xml"}});
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.message,
            "nubo-server: NUBO_LOG_FORMAT \"xml\": must be text or json (see --help)\n");
}

// The production profile will not serve /auth with the key everybody can read in the docs.
TEST(Settings, ProductionNeedsAnAccessKeyOfItsOwn) {
  // The second row sets the built-in key explicitly, which is refused just like leaving it out.
  // The third turns the profile on by variable and must meet the same check.
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool serves;
  } cases[] = {
      {{"--production"}, {}, false},
      {{"--production"}, {{"NUBO_ACCESS_KEY", "qzj"}}, false},
      {{}, {{"NUBO_PRODUCTION", "1"}}, false},
      {{"--production"}, {{"NUBO_ACCESS_KEY", "a long random text"}}, true},
      {{}, {}, true},  // without --production the built-in key stays, as documented
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> env = c.env;
    // A row without a key must run without one. ScopedEnv touches only the names it is given, so a
    // key in the caller's environment would otherwise reach the parser and let a row pass that
    // should be refused.
    if (std::none_of(env.begin(), env.end(), [](auto& kv) { return kv.first == "NUBO_ACCESS_KEY"; })) {
      ::unsetenv("NUBO_ACCESS_KEY");
    }
    // The only call that passes ServerProgram() instead of a default Program.
    const ParsedSettings p = parse(c.args, env, ServerProgram());
    EXPECT_EQ(!p.exitStatus, c.serves) << p.message;
    if (!c.serves) {
      EXPECT_EQ(p.exitStatus, 2);
      EXPECT_EQ(p.message,
                "nubo-server: --production needs an access key of its own: set "
                "NUBO_ACCESS_KEY (the built-in key is public)\n");
    }
  }
}

TEST(Settings, NoArgumentsKeepTodaysBehaviour) {
  const ParsedSettings p = parse({});
  ASSERT_FALSE(p.exitStatus) << p.message;
  const Settings& s = p.settings;
  EXPECT_EQ(s.listen, "localhost:8888");
  EXPECT_EQ(s.webRoot, "");
  EXPECT_TRUE(s.allowedHosts.empty());
  EXPECT_TRUE(s.allowedOrigins.empty());
  EXPECT_EQ(s.logLevel, "info");
  // A duration of 0 turns its timer off, so without arguments no timeout or ping is active.
  EXPECT_EQ(s.headerTimeout, 0ms);
  EXPECT_EQ(s.idleTimeout, 0ms);
  EXPECT_EQ(s.pingInterval, 0ms);
  EXPECT_EQ(s.pongTimeout, 0ms);
  // 64 * 1024 * 1024, which is also the largest value --max-message takes.
  EXPECT_EQ(s.maxMessage, 67108864u);
  EXPECT_EQ(s.maxUnsent, 0u);
  EXPECT_EQ(s.slowConsumer, SlowConsumer::Drop);
  EXPECT_EQ(s.maxConnections, 0);
  EXPECT_EQ(s.maxConnectionsPerAddress, 0);
  EXPECT_EQ(s.inputBudget, 0u);
  EXPECT_EQ(s.maxAuthFailures, 0);
  EXPECT_EQ(s.metrics, "");
  EXPECT_EQ(s.shutdownGrace, 0ms);
  EXPECT_FALSE(s.production);
}

// One accepted input and a check of the setting it should change.
struct Good {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // Type-erased because each lambda has its own type; the `auto&` parameters deduce to const
  // Settings.
  std::function<bool(const Settings&)> holds;
  const char* what;
};

TEST(Settings, GoodValuesFromFlagsAndEnvironment) {
  // Size units are powers of 1024: 64KiB is 64 * 1024 = 65536, and 2GiB is 2 << 30, written with a
  // ull suffix because the result does not fit a 32-bit int. Durations are compared across units
  // by chrono, so 2m equals 120s.
  const std::vector<Good> cases = {
      {{"--listen", "0.0.0.0:8888"},
       {},
       [](auto& s) { return s.listen == "0.0.0.0:8888"; },
       "listen"},
      {{"--listen=[::1]:9000"}, {}, [](auto& s) { return s.listen == "[::1]:9000"; }, "v6"},
      {{"--listen", ":8080"}, {}, [](auto& s) { return s.listen == ":8080"; }, "any host"},
      {{"--listen", "0.0.0.0:8888", "--listen", "localhost:9000"},
       {},
       [](auto& s) { return s.listen == "localhost:9000"; },
       "the last one wins"},
      {{"--web-root", "/"}, {}, [](auto& s) { return s.webRoot == "/"; }, "web root"},
      {{"--header-timeout", "500ms"}, {}, [](auto& s) { return s.headerTimeout == 500ms; }, "ms"},
      {{"--idle-timeout", "30s"}, {}, [](auto& s) { return s.idleTimeout == 30s; }, "s"},
      {{"--ping-interval", "2m"}, {}, [](auto& s) { return s.pingInterval == 120s; }, "m"},
      {{"--shutdown-grace", "1h"}, {}, [](auto& s) { return s.shutdownGrace == 3600s; }, "h"},
      {{"--pong-timeout", "0"}, {}, [](auto& s) { return s.pongTimeout == 0ms; }, "0 = off"},
      {{"--max-message", "64KiB"}, {}, [](auto& s) { return s.maxMessage == 65536u; }, "KiB"},
      {{"--max-message", "64MiB"},
       {},
       [](auto& s) { return s.maxMessage == 67108864u; },
       "the largest"},
      {{"--max-unsent", "1MiB"}, {}, [](auto& s) { return s.maxUnsent == 1048576u; }, "MiB"},
      {{"--input-budget", "2GiB"},
       {},
       [](auto& s) { return s.inputBudget == (2ull << 30); },
       "GiB"},
      {{"--max-unsent", "1000"}, {}, [](auto& s) { return s.maxUnsent == 1000u; }, "bytes"},
      {{"--max-unsent", "10B"}, {}, [](auto& s) { return s.maxUnsent == 10u; }, "B"},
      {{"--slow-consumer", "close"},
       {},
       [](auto& s) { return s.slowConsumer == SlowConsumer::Close; },
       "close"},
      {{"--max-connections", "10000"},
       {},
       [](auto& s) { return s.maxConnections == 10000; },
       "count"},
      {{"--max-connections-per-address=3"},
       {},
       [](auto& s) { return s.maxConnectionsPerAddress == 3; },
       "per address"},
      {{"--max-auth-failures", "5"}, {}, [](auto& s) { return s.maxAuthFailures == 5; }, "auth"},
      {{"--metrics", "127.0.0.1:9100"},
       {},
       [](auto& s) { return s.metrics == "127.0.0.1:9100"; },
       "metrics"},
      {{"--log-level", "warn"}, {}, [](auto& s) { return s.logLevel == "warn"; }, "level"},
      {{"--allowed-hosts", "example.com, App.Example.org ,[2001:db8::1]"},
       {},
       [](auto& s) {
         // Spaces on either side of a comma are dropped, while upper case and the brackets stay as
         // typed.
         return s.allowedHosts ==
                std::vector<std::string>{"example.com", "App.Example.org", "[2001:db8::1]"};
       },
       "hosts list, trimmed"},
      {{"--allowed-origins", "https://example.com,http://localhost:3000", "--allowed-origins", "*"},
       {},
       [](auto& s) {
         // A repeated list flag adds to the list, unlike --listen above, where the later value
         // replaces the earlier one.
         return s.allowedOrigins ==
                std::vector<std::string>{"https://example.com", "http://localhost:3000", "*"};
       },
       "origins, repeated flag"},
      {{"--trusted-proxies", "127.0.0.1, 10.0.0.0/8,[::1],2001:db8::/32"},
       {},
       [](auto& s) {
         // Entries are checked but kept as text: the brackets and the prefix lengths come back
         // unchanged.
         return s.trustedProxies ==
                std::vector<std::string>{"127.0.0.1", "10.0.0.0/8", "[::1]", "2001:db8::/32"};
       },
       "trusted proxies, trimmed"},
      // The environment mirror, and a flag winning over its variable.
      {{},
       {{"NUBO_LISTEN", "0.0.0.0:9999"}},
       [](auto& s) { return s.listen == "0.0.0.0:9999"; },
       "env listen"},
      {{},
       {{"NUBO_MAX_CONNECTIONS_PER_ADDRESS", "7"}},
       [](auto& s) { return s.maxConnectionsPerAddress == 7; },
       "env snake case"},
      {{},
       {{"NUBO_ALLOWED_HOSTS", "a.example,b.example"}},
       [](auto& s) {
         return s.allowedHosts == std::vector<std::string>{"a.example", "b.example"};
       },
       "env list"},
      {{"--ping-interval", "5s"},
       {{"NUBO_PING_INTERVAL", "1m"}},
       [](auto& s) { return s.pingInterval == 5s; },
       "flag over env"},
      {{},
       {{"NUBO_PING_INTERVAL", ""}},
       [](auto& s) { return s.pingInterval == 0ms; },
       "empty env is unset"},
  };
  for (const Good& c : cases) {
    const ParsedSettings p = parse(c.args, c.env);
    // Stops the whole test at the first refused row, since its settings would mean nothing. The
    // check below only records a failure and goes on with the next row.
    ASSERT_FALSE(p.exitStatus) << c.what << ": " << p.message;
    EXPECT_TRUE(c.holds(p.settings)) << c.what;
  }
}

// One input that must be refused, with a piece of the message that tells which rule refused it.
struct Bad {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string says;  // in the one error line
};

TEST(Settings, BadValuesEndWithOneLineAndStatus2) {
  // Overflow is caught at two stages. 99999999999999999999h has a number too big for 64 bits, so
  // it is not read as a duration at all. 9999999999999999h can be read, but times 3600000
  // milliseconds it no longer fits, so it is too long. In the same way 99999999999GiB fails once
  // multiplied by 2^30.
  const std::vector<Bad> cases = {
      {{"--header-timeout", "5"}, {}, "--header-timeout \"5\": a duration needs a unit"},
      {{"--idle-timeout", "5x"}, {}, "unknown unit \"x\""},
      {{"--ping-interval", "-1s"}, {}, "must not be negative"},
      {{"--pong-timeout", "1.5s"}, {}, "whole numbers only"},
      {{"--shutdown-grace", "s"}, {}, "not a duration"},
      {{"--shutdown-grace", "99999999999999999999h"}, {}, "not a duration"},
      {{"--shutdown-grace", "9999999999999999h"}, {}, "too long"},
      {{"--max-unsent", "-1"}, {}, "must not be negative"},
      {{"--max-unsent", "1KB"}, {}, "unknown unit \"KB\""},
      {{"--input-budget", "99999999999GiB"}, {}, "too large"},
      {{"--max-message", "128MiB"}, {}, "must be from 16B to 64MiB"},
      {{"--max-message", "0"}, {}, "must be from 16B to 64MiB"},
      {{"--max-connections", "-5"}, {}, "must not be negative"},
      {{"--max-connections", "ten"}, {}, "not a whole number"},
      {{"--max-auth-failures", "99999999999"}, {}, "too large"},
      {{"--slow-consumer", "kill"}, {}, "must be drop or close"},
      {{"--log-level", "verbose"}, {}, "not a level"},
      {{"--listen", "localhost"}, {}, "an address is host:port"},
      {{"--listen", "localhost:http"}, {}, "port must be a number"},
      {{"--listen", "localhost:70000"}, {}, "port must be a number"},
      {{"--listen", "localhost:0"}, {}, "port must be a number"},
      {{"--listen", "::1:8888"}, {}, "in brackets"},
      {{"--listen", "bad host:8888"}, {}, "not a host name"},
      {{"--metrics", "9100"}, {}, "--metrics \"9100\": an address is host:port"},
      {{"--web-root", "/nonexistent/nubo"}, {}, "not a directory"},
      {{"--allowed-hosts", "example.com:443"}, {}, "without a port"},
      {{"--allowed-hosts", "exa mple.com"}, {}, "not a host name"},
      {{"--allowed-origins", "example.com"}, {}, "scheme://host[:port]"},
      {{"--allowed-origins", "https://example.com/app"}, {}, "no path"},
      {{"--allowed-origins", "https://example.com:x"}, {}, "not a port"},
      {{"--trusted-proxies", "proxy.example"}, {}, "\"proxy.example\": not an IPv4 or IPv6 address"},
      {{"--trusted-proxies", "10.0.0.0/40"}, {}, "an IPv4 prefix is 0 to 32 bits"},
      {{"--no-such-flag"}, {}, "--no-such-flag"},
      {{"positional"}, {}, "positional"},
      // A bad variable is named as such.
      {{}, {{"NUBO_HEADER_TIMEOUT", "10"}}, "NUBO_HEADER_TIMEOUT \"10\": a duration needs a unit"},
      {{}, {{"NUBO_MAX_UNSENT", "-1KiB"}}, "NUBO_MAX_UNSENT \"-1KiB\""},
  };
  for (const Bad& c : cases) {
    const ParsedSettings p = parse(c.args, c.env);
    // Has to be an ASSERT, because the next line dereferences the optional, which is undefined
    // when it is empty.
    ASSERT_TRUE(p.exitStatus) << c.says;
    EXPECT_EQ(*p.exitStatus, 2) << c.says;
    EXPECT_NE(p.message.find(c.says), std::string::npos) << p.message;
    EXPECT_TRUE(p.message.starts_with("nubo-server: ")) << p.message;
    // The first line break must be the last character, so there is exactly one. An empty message
    // would pass here, as npos equals 0 - 1 wrapped round, but the prefix check above fails on it.
    EXPECT_EQ(p.message.find('\n'), p.message.size() - 1) << "one line: " << p.message;
  }
}

TEST(Settings, ProductionAppliesItsSetAndExplicitValuesWin) {
  const Settings prod = ProductionSettings();
  // Literal numbers, because the comparisons below use `prod` itself and would not notice a change
  // in it.
  EXPECT_EQ(prod.maxMessage, 65536u);
  EXPECT_EQ(prod.pingInterval, 25s);

  {
    const ParsedSettings p = parse({"--production"});
    ASSERT_FALSE(p.exitStatus) << p.message;
    const Settings& s = p.settings;
    EXPECT_TRUE(s.production);
    EXPECT_EQ(s.headerTimeout, prod.headerTimeout);
    EXPECT_EQ(s.idleTimeout, prod.idleTimeout);
    EXPECT_EQ(s.pingInterval, prod.pingInterval);
    EXPECT_EQ(s.pongTimeout, prod.pongTimeout);
    EXPECT_EQ(s.maxMessage, prod.maxMessage);
    EXPECT_EQ(s.maxUnsent, prod.maxUnsent);
    // The plain default is Drop, so this shows that the profile was applied.
    EXPECT_EQ(s.slowConsumer, SlowConsumer::Close);
    EXPECT_EQ(s.maxConnectionsPerAddress, prod.maxConnectionsPerAddress);
    EXPECT_EQ(s.inputBudget, prod.inputBudget);
    EXPECT_EQ(s.maxAuthFailures, prod.maxAuthFailures);
    EXPECT_EQ(s.shutdownGrace, prod.shutdownGrace);
    // Where to listen and what to serve stay the operator's choice.
    EXPECT_EQ(s.listen, "localhost:8888");
    EXPECT_EQ(s.metrics, "");
  }
  {
    // Explicit values, by flag or variable, and a 0 that turns a production value off.
    const ParsedSettings p = parse({"--ping-interval", "5s", "--production", "--slow-consumer",
                                    "drop", "--header-timeout", "0"},
                                   {{"NUBO_MAX_MESSAGE", "1MiB"}});
    ASSERT_FALSE(p.exitStatus) << p.message;
    // This flag stands before --production and still wins, so the order on the command line does
    // not matter.
    EXPECT_EQ(p.settings.pingInterval, 5s);
    // Drop, and the 0 below, are also the plain defaults. The profile must therefore go by whether
    // a value was given, not by whether it differs from the default.
    EXPECT_EQ(p.settings.slowConsumer, SlowConsumer::Drop);
    EXPECT_EQ(p.settings.headerTimeout, 0ms);
    // Given by variable, and above the 65536 of the profile: explicit values may loosen a limit as
    // well as tighten it.
    EXPECT_EQ(p.settings.maxMessage, 1048576u);
    // Not given, so it still comes from the profile.
    EXPECT_EQ(p.settings.idleTimeout, prod.idleTimeout);
  }
  {
    const ParsedSettings p = parse({}, {{"NUBO_PRODUCTION", "true"}});
    ASSERT_FALSE(p.exitStatus) << p.message;
    EXPECT_EQ(p.settings.shutdownGrace, prod.shutdownGrace);
  }
  {
    // The value counts, not the mere presence of the variable: 0 leaves the profile off.
    const ParsedSettings p = parse({}, {{"NUBO_PRODUCTION", "0"}});
    ASSERT_FALSE(p.exitStatus) << p.message;
    EXPECT_EQ(p.settings.shutdownGrace, 0ms);
  }
}

TEST(Settings, HelpListsEveryFlagWithVariableDefaultAndUnit) {
  const ParsedSettings p = parse({"--help"});
  ASSERT_TRUE(p.exitStatus);
  // Asking for help is a success, unlike a bad flag, which ends with 2.
  EXPECT_EQ(*p.exitStatus, 0);
  // Written out by hand, so a new flag has to be added here to be covered.
  for (const char* flag :
       {"--listen", "--web-root", "--allowed-hosts", "--allowed-origins", "--trusted-proxies", "--log-level",
        "--header-timeout", "--idle-timeout", "--ping-interval", "--pong-timeout", "--max-message",
        "--max-unsent", "--slow-consumer", "--max-connections", "--max-connections-per-address",
        "--input-budget", "--max-auth-failures", "--metrics", "--shutdown-grace", "--production"}) {
    EXPECT_NE(p.message.find(flag), std::string::npos) << flag;
  }
  // Samples of what stands beside the flags: a long variable name, placeholders with their
  // defaults, and the 25s ping interval of the production profile.
  for (const char* text :
       {"NUBO_MAX_CONNECTIONS_PER_ADDRESS", "ADDRESS=localhost:8888", "SIZE=64MiB", "DURATION",
        "SIZE", "[production: 25s]", "NUBO_ACCESS_KEY"}) {
    EXPECT_NE(p.message.find(text), std::string::npos) << text << " in\n" << p.message;
  }
}

// Formatting picks the largest unit that divides the value evenly, so nothing is rounded. 120s
// becomes 2m, but 1500ms is not a whole number of seconds and stays in ms; 65536 is 64 * 1024,
// while 1000 is no multiple of 1024 and stays in bytes.
TEST(Settings, FormatsRoundTrip) {
  EXPECT_EQ(FormatDuration(0ms), "0");
  EXPECT_EQ(FormatDuration(1500ms), "1500ms");
  EXPECT_EQ(FormatDuration(120s), "2m");
  EXPECT_EQ(FormatSize(65536), "64KiB");
  EXPECT_EQ(FormatSize(1000), "1000B");
  for (std::chrono::milliseconds d : {1ms, 1500ms, 25000ms, 60000ms, 3600000ms})
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d);
  // 3 << 30 is 3221225472, beyond a signed 32-bit int, so the ull suffix is needed and a narrower
  // type in between would show up.
  for (std::uint64_t n : {1ull, 1000ull, 65536ull, 3ull << 30}) {
    EXPECT_EQ(ParseSize(FormatSize(n)), n);
  }
}

}  // namespace
}  // namespace nubo::app
