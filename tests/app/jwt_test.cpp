/*
 * Checks JWT handling from the token text up to the server's settings. Small builders make claims,
 * options and upgrade requests; tables of cases then run them through `JwtVerifier::New`,
 * `Verify`, `RequestToken`, `Check` and `ParseSettings`, and compare the exact refusal or error
 * text. `Verify` is given a fixed time, so its cases do not depend on the day they run, while
 * `Check` takes no time and needs tokens built around the real clock. The settings test also
 * touches a temporary file and the process environment, and clears both up itself.
 */
#include "app/jwt.hpp"

#include "app/settings.hpp"
#include "tests/support/jwt_tokens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

// Options are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nubo::app {
namespace {

using namespace std::chrono_literals;
using testing::Base64Url;
using testing::MakeKeyPair;
using testing::SignToken;

const std::string secret = "0123456789abcdef0123456789abcdef";  // 32 bytes
// The fixed "now" for `Verify`. Expiry and not-before claims are written as offsets from it, so a
// case one second either side of a limit stays exact.
constexpr long nowSeconds = 1'800'000'000;
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds));

// Builds the claims text by hand, so a case can add any JSON member. `extra` is one or more
// members without braces or a leading comma: `"admin":true` gives
// `{"sub":"u1","exp":1800000060,"admin":true}`, and an empty `extra` adds no comma, which would
// break the JSON.
std::string claims(const std::string& extra = {}, long exp = nowSeconds + 60) {
  return fmt::format(R"({{"sub":"u1","exp":{}{}}})", exp, extra.empty() ? "" : "," + extra);
}

// For options that must be accepted; a refusal fails the test and prints `why`. It uses EXPECT
// because a gtest ASSERT can only stand in a function that returns void.
std::shared_ptr<const JwtVerifier> verifier(JwtOptions o) {
  auto [v, why] = JwtVerifier::New(std::move(o));
  EXPECT_TRUE(v) << why;
  return v;
}

JwtOptions hs256() { return {.key = secret, .algorithm = JwtAlgorithm::HS256}; }

// Every check a token passes through, each with the one reason a peer sees.
TEST(Jwt, VerifyRefusesWithTheReason) {
  const auto rsa = MakeKeyPair("RSA");
  const auto ec = MakeKeyPair("EC");
  const std::string good = SignToken("HS256", secret, claims());
  const std::string other = SignToken("HS256", secret, claims(R"("admin":true)"));
  // The second slice starts at the first dot of `other` and stops before its last, and the third
  // starts at the last dot of `good`, so the joined text has exactly two dots and fails on its
  // signature, not on its shape.
  const std::string tampered =  // another token's claims under this one's signature
      good.substr(0, good.find('.')) + other.substr(other.find('.'), other.rfind('.') - other.find('.')) +
      good.substr(good.rfind('.'));
  // Encoded by hand because the case needs a header that names no algorithm; its token ends in a
  // dot, which leaves the signature part empty.
  const std::string noneHeader = Base64Url(R"({"alg":"none","typ":"JWT"})");
  // The limits are exact: `exp` equal to now is already expired, while `nbf` equal to now is
  // valid. With 30s leeway a token that expired 10 seconds ago still passes. The expected text
  // also fixes which check speaks first: an HS256 token keyed with the RSA public key is refused
  // for its algorithm, because that key is public and a matching HMAC would prove nothing.
  struct Case {
    std::string name;
    JwtOptions options;
    std::string token;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"good", hs256(), good, ""},
      {"expired", hs256(), SignToken("HS256", secret, claims({}, nowSeconds - 1)), "token expired"},
      {"expires now", hs256(), SignToken("HS256", secret, claims({}, nowSeconds)), "token expired"},
      {"expired within leeway",
       {.key = secret, .algorithm = JwtAlgorithm::HS256, .leeway = 30s},
       SignToken("HS256", secret, claims({}, nowSeconds - 10)), ""},
      {"not yet valid", hs256(), SignToken("HS256", secret, claims(fmt::format(R"("nbf":{})", nowSeconds + 5))),
       "token not yet valid"},
      {"valid from now", hs256(), SignToken("HS256", secret, claims(fmt::format(R"("nbf":{})", nowSeconds))), ""},
      {"no expiry", hs256(), SignToken("HS256", secret, R"({"sub":"u1"})"), "token has no expiry"},
      {"expiry not a number", hs256(), SignToken("HS256", secret, R"({"sub":"u1","exp":"soon"})"),
       "token malformed"},
      {"fractional expiry", hs256(), SignToken("HS256", secret, fmt::format(R"({{"exp":{}.5}})", nowSeconds)), ""},
      {"wrong secret", hs256(), SignToken("HS256", std::string(32, 'x'), claims()), "token signature invalid"},
      {"claims swapped", hs256(), tampered, "token signature invalid"},
      {"signature cut", hs256(), good.substr(0, good.rfind('.') + 1), "token signature invalid"},
      {"alg none", hs256(), noneHeader + "." + Base64Url(claims()) + ".", "token algorithm not accepted"},
      {"HS256 made with the RSA public key", {.key = rsa.publicPem, .algorithm = JwtAlgorithm::RS256},
       SignToken("HS256", rsa.publicPem, claims()), "token algorithm not accepted"},
      {"ES256 against RS256", {.key = rsa.publicPem, .algorithm = JwtAlgorithm::RS256},
       SignToken("ES256", ec.privatePem, claims()), "token algorithm not accepted"},
      {"RS256", {.key = rsa.publicPem, .algorithm = JwtAlgorithm::RS256},
       SignToken("RS256", rsa.privatePem, claims()), ""},
      {"ES256", {.key = ec.publicPem, .algorithm = JwtAlgorithm::ES256},
       SignToken("ES256", ec.privatePem, claims()), ""},
      {"RS256 by another key", {.key = rsa.publicPem, .algorithm = JwtAlgorithm::RS256},
       SignToken("RS256", MakeKeyPair("RSA").privatePem, claims()), "token signature invalid"},
      {"one part", hs256(), "abc", "token malformed"},
      {"four parts", hs256(), good + ".x", "token malformed"},
      {"not base64url", hs256(), "e$J.e30.x", "token malformed"},
      {"claims not JSON", hs256(), Base64Url(R"({"alg":"HS256"})") + "." + Base64Url("{") + ".x",
       "token malformed"},
      {"audience as text", {.key = secret, .algorithm = JwtAlgorithm::HS256, .audience = "chat"},
       SignToken("HS256", secret, claims(R"("aud":"chat")")), ""},
      {"audience in a list", {.key = secret, .algorithm = JwtAlgorithm::HS256, .audience = "chat"},
       SignToken("HS256", secret, claims(R"("aud":["mail","chat"])")), ""},
      {"another audience", {.key = secret, .algorithm = JwtAlgorithm::HS256, .audience = "chat"},
       SignToken("HS256", secret, claims(R"("aud":["mail"])")), "token audience not accepted"},
      {"no audience", {.key = secret, .algorithm = JwtAlgorithm::HS256, .audience = "chat"},
       good, "token audience not accepted"},
      {"issuer", {.key = secret, .algorithm = JwtAlgorithm::HS256, .issuer = "https://id"},
       SignToken("HS256", secret, claims(R"("iss":"https://id")")), ""},
      {"another issuer", {.key = secret, .algorithm = JwtAlgorithm::HS256, .issuer = "https://id"},
       SignToken("HS256", secret, claims(R"("iss":"https://evil")")), "token issuer not accepted"},
      {"topics claim not a list", {.key = secret, .algorithm = JwtAlgorithm::HS256, .topicsClaim = "topics"},
       SignToken("HS256", secret, claims(R"("topics":"room-1")")), "token topics claim malformed"},
      {"topics claim with a number", {.key = secret, .algorithm = JwtAlgorithm::HS256, .topicsClaim = "topics"},
       SignToken("HS256", secret, claims(R"("topics":{"join":[1]})")), "token topics claim malformed"},
  };
  for (const Case& c : cases) {
    // Each row gets its own verifier, since the key, algorithm, leeway, audience and issuer belong
    // to the verifier and not to the call.
    const JwtResult r = verifier(c.options)->Verify(c.token, now);
    EXPECT_EQ(r.refusal, c.refusal) << c.name;
    // The result must convert to true exactly when there is no refusal text, so callers may test
    // either one.
    EXPECT_EQ(static_cast<bool>(r), c.refusal.empty()) << c.name;
  }
}

TEST(Jwt, IdentityFromTheClaims) {
  auto v = verifier(hs256());
  // `role` is no field of the identity; it has to come through the general `claims` map, while
  // `name` gets its own field.
  JwtResult r = v->Verify(SignToken("HS256", secret, claims(R"("name":"Ann","role":"ops")")), now);
  ASSERT_TRUE(r) << r.refusal;
  EXPECT_EQ(r.identity->subject, "u1");
  EXPECT_EQ(r.identity->name, "Ann");
  EXPECT_EQ(r.identity->claims.at("role"), "ops");
  // No topics claim configured: every topic.
  EXPECT_TRUE(r.identity->MayJoin("any") && r.identity->MayPublish("any"));

  // Without a `name` claim the subject stands in, so the name is "u1" here.
  r = v->Verify(SignToken("HS256", secret, claims()), now);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.identity->name, "u1");
}

// Join and publish are separate rights. A plain list grants both, an object grants only what each
// of its lists names, and a list that is left out grants nothing.
TEST(Jwt, TopicPermissionsFromTheClaim) {
  // A trailing `*` matches any rest, while a plain entry must match whole: `lobby` does not cover
  // `lobby2`. With join `room-*` and publish `room-1`, `room-2` may be joined but not published
  // to. The last two rows differ only in `required`, which turns a missing claim from every topic
  // into none.
  struct Case {
    std::string name;
    bool required;
    std::string claim;  // extra claims text
    std::vector<std::pair<std::string, std::pair<bool, bool>>> topics;  // topic → join, publish
  } cases[] = {
      {"a list is both", false, R"("topics":["room-*","lobby"])",
       {{"room-7", {true, true}}, {"lobby", {true, true}}, {"lobby2", {false, false}}}},
      {"join and publish apart", false, R"("topics":{"join":["room-*"],"publish":["room-1"]})",
       {{"room-1", {true, true}}, {"room-2", {true, false}}, {"other", {false, false}}}},
      {"only join listed", false, R"("topics":{"join":["*"]})", {{"x", {true, false}}}},
      {"no claim", false, "", {{"x", {true, true}}}},
      {"no claim, claim required", true, "", {{"x", {false, false}}}},
  };
  for (const Case& c : cases) {
    auto v = verifier({.key = secret,
                       .algorithm = JwtAlgorithm::HS256,
                       .topicsClaim = "topics",
                       .topicsClaimRequired = c.required});
    const JwtResult r = v->Verify(SignToken("HS256", secret, claims(c.claim)), now);
    // Holds for the row with a required but absent claim too: that token is still accepted, and
    // only its topic rights are empty.
    ASSERT_TRUE(r) << c.name << ": " << r.refusal;
    for (const auto& [topic, may] : c.topics) {
      EXPECT_EQ(r.identity->MayJoin(topic), may.first) << c.name << " " << topic;
      EXPECT_EQ(r.identity->MayPublish(topic), may.second) << c.name << " " << topic;
    }
  }
}

// A key of the wrong kind is refused when the verifier is built, before any token is seen.
TEST(Jwt, KeyMustFitTheAlgorithm) {
  const auto rsa = MakeKeyPair("RSA");
  const auto ec = MakeKeyPair("EC");
  // The first two rows leave `algorithm` unset and expect the HS256 texts, so they also depend on
  // that default. The short secret has 31 bytes, one below the limit of 32.
  struct Case {
    std::string name;
    JwtOptions options;
    std::string why;  // empty: accepted
  } cases[] = {
      {"short secret", {.key = std::string(31, 's')}, "an HS256 secret must have at least 32 bytes"},
      {"PEM as a secret", {.key = rsa.publicPem}, "HS256 takes a shared secret, not a PEM key"},
      {"EC key for RS256", {.key = ec.publicPem, .algorithm = JwtAlgorithm::RS256},
       "RS256 takes an RSA public key"},
      {"RSA key for ES256", {.key = rsa.publicPem, .algorithm = JwtAlgorithm::ES256},
       "ES256 takes an EC public key on the P-256 curve"},
      {"not a key", {.key = "not a key", .algorithm = JwtAlgorithm::RS256},
       "RS256 takes a PEM public key (-----BEGIN PUBLIC KEY-----)"},
      {"RSA", {.key = rsa.publicPem, .algorithm = JwtAlgorithm::RS256}, ""},
      {"EC", {.key = ec.publicPem, .algorithm = JwtAlgorithm::ES256}, ""},
  };
  for (const Case& c : cases) {
    // Calls `New` directly, because `verifier()` would report each expected refusal as a failure.
    auto [v, why] = JwtVerifier::New(c.options);
    EXPECT_EQ(why, c.why) << c.name;
    // A verifier comes back exactly when `why` is empty.
    EXPECT_EQ(v != nullptr, c.why.empty()) << c.name;
  }
}

// A GET request with only the given headers; 11 is how Beast writes HTTP/1.1. `insert` keeps the
// headers in the given order and does not replace an earlier one of the same name.
http::Request upgrade(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req{boost::beast::http::verb::get, target, 11};
  for (const auto& [name, value] : headers) req.insert(name, value);
  return req;
}

// The Authorization header wins over the cookie, and the cookie over the query.
TEST(Jwt, TokenFromHeaderCookieOrQuery) {
  // The "header first" row lists the cookie before Authorization, so precedence cannot come from
  // header order. The scheme name ignores case and spaces around the token are dropped; `q.q%2Eq`
  // is decoded to `q.q.q`. An empty cookie counts as absent, so the query is used instead.
  struct Case {
    std::string name;
    http::Request req;
    std::optional<std::string> token;
  } cases[] = {
      {"none", upgrade("/ws", {{"Cookie", "a=b"}}), std::nullopt},
      {"bearer", upgrade("/ws", {{"Authorization", "bearer  h.h.h "}}), "h.h.h"},
      {"basic is not ours", upgrade("/ws", {{"Authorization", "Basic eDp5"}}), std::nullopt},
      {"cookie among others", upgrade("/ws", {{"Cookie", "a=b; nubo_token=c.c.c; d=e"}}), "c.c.c"},
      {"quoted cookie", upgrade("/ws", {{"Cookie", "nubo_token=\"c.c.c\""}}), "c.c.c"},
      {"cookie of a longer name", upgrade("/ws", {{"Cookie", "xnubo_token=c"}}), std::nullopt},
      {"query", upgrade("/ws?v=1&token=q.q%2Eq", {}), "q.q.q"},
      {"query of a longer name", upgrade("/ws?mytoken=q", {}), std::nullopt},
      {"header first", upgrade("/ws?token=q", {{"Cookie", "nubo_token=c"}, {"Authorization", "Bearer h"}}),
       "h"},
      {"cookie before query", upgrade("/ws?token=q", {{"Cookie", "nubo_token=c"}}), "c"},
      {"cleared cookie", upgrade("/ws?token=q", {{"Cookie", "nubo_token=; a=b"}}), "q"},
      {"empty everywhere", upgrade("/ws?token=", {{"Cookie", "nubo_token="}}), std::nullopt},
  };
  // Compares optionals, so an empty string would not pass where no token is expected.
  for (const Case& c : cases) EXPECT_EQ(RequestToken(c.req), c.token) << c.name;
}

TEST(Jwt, CheckAnswersTheUpgrade) {
  for (const bool required : {false, true}) {
    auto v = verifier({.key = secret, .algorithm = JwtAlgorithm::HS256, .required = required});
    // The one outcome that depends on `required`: without a token the upgrade is let through with
    // status 0 and no identity, or refused with 401.
    const websocket::ConnectVerdict none = v->Check(upgrade("/ws", {}));
    EXPECT_EQ(none.status, required ? 401u : 0u);
    EXPECT_EQ(none.reason, required ? "token missing" : "");
    EXPECT_EQ(none.identity, nullptr);
    // A bad token is refused even where none is needed: never served as anonymous.
    const websocket::ConnectVerdict bad = v->Check(upgrade("/ws?token=x.y.z", {}));
    EXPECT_EQ(bad.status, 401u);
    EXPECT_EQ(bad.reason, "token malformed");
  }
  // Checked against the real clock: this one was issued to expire in 1971.
  auto v = verifier(hs256());
  // The expiry is 31,536,000 seconds after the epoch, 365 days, so it is past on any real clock.
  EXPECT_EQ(v->Check(upgrade("/ws", {{"Authorization", "Bearer " + SignToken("HS256", secret, claims({}, 3600 * 24 * 365))}})).reason,
            "token expired");
  // Expires 600 seconds from the real time, which leaves ample room for a slow run.
  const std::string live = SignToken(
      "HS256", secret,
      claims(R"("name":"Ann")", static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count()) +
                                    600));
  // The token goes into the query unescaped, as base64url text and dots need no percent-encoding.
  const websocket::ConnectVerdict ok = v->Check(upgrade("/ws?token=" + live, {}));
  EXPECT_EQ(ok.status, 0u) << ok.reason;
  // ASSERT, because the next line dereferences the identity.
  ASSERT_NE(ok.identity, nullptr);
  EXPECT_EQ(ok.identity->name, "Ann");
}

// Settings: the key from a file or NUBO_JWT_KEY, checked at start-up with one line and
// status 2; every JWT setting needs a key, so none is silently without effect.
TEST(Jwt, Settings) {
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / fmt::format("nubo-jwt-test-{}", ::getpid());
  // The unnamed stream closes at the end of this statement, so the key is on disk before the first
  // parse. Binary mode writes the bytes unchanged.
  std::ofstream(file, std::ios::binary) << secret;
  const std::string path = file.string();
  // Runs one command line. The variable is set just for the call and cleared after it, so a key
  // from one case cannot reach the next; the environment is shared by the whole process.
  auto parse = [](std::vector<std::string> args, const char* envKey = nullptr) {
    if (envKey) ::setenv("NUBO_JWT_KEY", envKey, 1);
    // The program name takes the place of `argv[0]`. It must go in before the pointers are
    // collected, since inserting moves the strings they would point to.
    args.insert(args.begin(), "nubo-server");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    ParsedSettings p = ParseSettings(static_cast<int>(argv.size()), argv.data());
    ::unsetenv("NUBO_JWT_KEY");
    return p;
  };
  ParsedSettings ok = parse({"--jwt-key", path, "--jwt-algorithm", "HS256", "--jwt-required",
                             "--jwt-audience", "chat", "--jwt-leeway", "5s"});
  ASSERT_FALSE(ok.exitStatus) << ok.message;
  EXPECT_EQ(ok.settings.jwtKey, secret);
  EXPECT_TRUE(ok.settings.jwtRequired);
  EXPECT_EQ(ok.settings.jwtLeeway, 5s);
  // The same key by the variable and no `--jwt-key`, so either source alone is enough.
  ParsedSettings env = parse({"--jwt-algorithm", "HS256"}, secret.c_str());
  ASSERT_FALSE(env.exitStatus) << env.message;
  EXPECT_EQ(env.settings.jwtKey, secret);
  // With no key setting at all the key is simply empty.
  EXPECT_TRUE(parse({}).settings.jwtKey.empty());

  // `message` is the whole text, including the program name and the newline. A bad key is blamed
  // on its source: "short-secret" has 12 bytes and the text names NUBO_JWT_KEY, while the file
  // rows name the path.
  struct Case {
    std::vector<std::string> args;
    const char* envKey;
    std::string message;
  } cases[] = {
      {{"--jwt-key", path}, nullptr,
       fmt::format("nubo-server: --jwt-key \"{}\" needs --jwt-algorithm (HS256, RS256 or ES256)\n", path)},
      {{"--jwt-algorithm", "HS256"}, nullptr,
       "nubo-server: --jwt-algorithm needs a key: --jwt-key FILE or NUBO_JWT_KEY\n"},
      {{"--jwt-required"}, nullptr, "nubo-server: --jwt-required needs a key: --jwt-key FILE or NUBO_JWT_KEY\n"},
      {{"--jwt-key", path, "--jwt-algorithm", "HS256"}, secret.c_str(),
       "nubo-server: give the JWT key by --jwt-key FILE or NUBO_JWT_KEY, not both\n"},
      {{"--jwt-algorithm", "HS256"}, "short-secret",
       "nubo-server: NUBO_JWT_KEY: an HS256 secret must have at least 32 bytes\n"},
      {{"--jwt-key", path + ".missing", "--jwt-algorithm", "RS256"}, nullptr,
       fmt::format("nubo-server: --jwt-key \"{}.missing\": cannot read the file\n", path)},
      {{"--jwt-key", path, "--jwt-algorithm", "RS256"}, nullptr,
       fmt::format("nubo-server: --jwt-key \"{}\": RS256 takes a PEM public key "
                   "(-----BEGIN PUBLIC KEY-----)\n",
                   path)},
      {{"--jwt-key", path, "--jwt-algorithm", "none"}, nullptr,
       "nubo-server: --jwt-algorithm \"none\": must be HS256, RS256 or ES256 (see --help)\n"},
  };
  for (const Case& c : cases) {
    const ParsedSettings p = parse(c.args, c.envKey);
    EXPECT_EQ(p.exitStatus, 2) << c.message;
    EXPECT_EQ(p.message, c.message);
    // An error text may name the path or the variable but must not contain the key, as such texts
    // tend to end up in logs.
    EXPECT_EQ(p.message.find(secret), std::string::npos);
  }
  // Removed last, since the cases above still read it.
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace nubo::app
