/*
 * Decides from a signed JSON Web Token whether a connection request is let in, and under which
 * identity. JwtFromSettings builds the verifier, and JwtVerifier::New turns away unfit keys before
 * any token is seen. For a request, Check has RequestToken find the token and Verify test its
 * form, algorithm, signature, times, issuer and audience, in that order, before it fills an
 * Identity. The claims are parsed early but judged only once libjwt has accepted the signature.
 * Refusals are returned as short reasons, and verifiers are handed out as pointers to const, so
 * their options stay as New accepted them.
 */
#include "app/jwt.hpp"

#include "app/settings.hpp"
#include "base/text.hpp"

#include <jwt.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace nubo::app {

namespace json = boost::json;
namespace bhttp = boost::beast::http;

namespace {

// Tokens in URLs and cookies are small; anything far larger is not one of ours.
constexpr std::size_t maxToken = 16 << 10;
// An HMAC key shorter than the hash is guessable offline from one token.
constexpr std::size_t minSecret = 32;

// ParseJwtAlgorithm accepts these spellings and Verify compares them with the token's header, so a
// changed string changes which settings and tokens pass.
std::string_view algorithmName(JwtAlgorithm a) {
  switch (a) {
    case JwtAlgorithm::HS256: return "HS256";
    case JwtAlgorithm::RS256: return "RS256";
    case JwtAlgorithm::ES256: return "ES256";
  }
  return "";
}

jwt_alg_t libjwtAlgorithm(JwtAlgorithm a) {
  switch (a) {
    case JwtAlgorithm::HS256: return JWT_ALG_HS256;
    case JwtAlgorithm::RS256: return JWT_ALG_RS256;
    case JwtAlgorithm::ES256: return JWT_ALG_ES256;
  }
  // Reached only by a value outside the enumeration.
  return JWT_ALG_INVAL;
}

// base64url without padding, as JWS uses it; nothing when `in` is not that.
std::optional<std::string> base64url(std::string_view in) {
  // Four characters carry three bytes, so a single left-over character holds 6 bits, less than a
  // byte: length 5 is refused, while 6, 7 and 8 can be right. Padding in the input is refused too,
  // as '=' is not among the characters accepted below.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string std64;
  std64.reserve(in.size() + 3);
  for (char c : in) {
    if (c == '-') {
      std64 += '+';
    } else if (c == '_') {
      std64 += '/';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      std64 += c;
    } else {
      return std::nullopt;
    }
  }
  while (std64.size() % 4 != 0) std64 += '=';
  namespace b64 = boost::beast::detail::base64;
  // decoded_size is an upper bound. "YWI" is padded to "YWI=", gets room for 3 bytes and decodes
  // to the 2 bytes "ab", so the resize below cuts the rest.
  std::string out(b64::decoded_size(std64.size()), '\0');
  const auto [written, read] = b64::decode(out.data(), std64.data(), std64.size());
  // The decoder stops at the padding.
  if (read != in.size()) return std::nullopt;
  out.resize(written);
  return out;
}

// Gives nothing for bad base64url, bad JSON or JSON that is no object, such as [1]. An empty part
// decodes to empty text, which is no JSON either.
std::optional<json::object> jsonPart(std::string_view part) {
  const std::optional<std::string> text = base64url(part);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A NumericDate claim in whole seconds (fractions cut toward the past); nothing when it is
// not a number.
std::optional<double> numericDate(const json::value& v) {
  // The parser stores a whole number as int64 when it fits and as uint64 above that, hence both
  // tests. A double keeps its fraction, as the clock value it is compared with in Verify has one
  // too.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double() && std::isfinite(v.get_double())) return v.get_double();
  return std::nullopt;
}

// The patterns of a permission list, or nothing when it is not an array of strings.
std::optional<std::vector<std::string>> patterns(const json::value* v) {
  std::vector<std::string> out;
  // An absent list gives an empty vector, which callers must tell apart from the nothing that
  // stands for a malformed one. A single element that is no string spoils the whole list.
  if (v == nullptr) return out;
  const json::array* a = v->if_array();
  if (a == nullptr) return std::nullopt;
  out.reserve(a->size());
  for (const json::value& p : *a) {
    if (!p.is_string()) return std::nullopt;
    out.emplace_back(p.get_string());
  }
  return out;
}

std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digits inside the text: in "%41" i is 0 and 2 < 3, so 4 * 16 + 1 = 65
    // gives 'A'. A cut or wrong escape such as "%4" or "%zz" is copied as it stands, and so is
    // '+'.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Why `pem` is no public key for `alg`, or nothing. libjwt reads the key the same way
// (PEM_read_bio_PUBKEY), so what passes here is what it verifies with.
std::optional<std::string> checkPublicKey(const std::string& pem, JwtAlgorithm alg) {
  // The BIO reads the string's own memory, so `pem` must outlive it. The cast to int holds because
  // New has already refused keys longer than an int can count.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return "cannot read the key";
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    return fmt::format("{} takes a PEM public key (-----BEGIN PUBLIC KEY-----)",
                       algorithmName(alg));
  }
  // The reason is collected instead of returned at once, so that every path below reaches
  // EVP_PKEY_free.
  std::optional<std::string> why;
  const int type = EVP_PKEY_get_base_id(key);
  if (alg == JwtAlgorithm::RS256) {
    // An RSA-PSS key has a type of its own in OpenSSL and is refused here.
    if (type != EVP_PKEY_RSA) {
      why = "RS256 takes an RSA public key";
    } else if (EVP_PKEY_get_bits(key) < 2048) {
      why = "an RSA key for RS256 must have at least 2048 bits";
    }
  } else {
    char group[64] = {};
    std::size_t len = 0;
    // The order matters: the group name is asked only of an EC key. "prime256v1" is OpenSSL's name
    // for P-256, so an EC key on another curve, such as secp384r1, is refused.
    if (type != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1 ||
        std::string_view(group, len) != "prime256v1") {
      why = "ES256 takes an EC public key on the P-256 curve";
    }
  }
  EVP_PKEY_free(key);
  return why;
}

JwtResult refused(std::string reason) { return {nullptr, std::move(reason)}; }

}  // namespace

// Matches the exact spelling: "hs256" gives nothing.
std::optional<JwtAlgorithm> ParseJwtAlgorithm(std::string_view name) {
  for (JwtAlgorithm a : {JwtAlgorithm::HS256, JwtAlgorithm::RS256, JwtAlgorithm::ES256}) {
    if (name == algorithmName(a)) return a;
  }
  return std::nullopt;
}

// Returns either a verifier and an empty text, or null and the reason.
std::pair<std::shared_ptr<const JwtVerifier>, std::string> JwtVerifier::New(JwtOptions options) {
  if (options.key.empty()) return {nullptr, "the JWT key is empty"};
  // The key's length is later cast to int for OpenSSL and libjwt, so this check has to come before
  // checkPublicKey.
  if (options.key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {nullptr, "the JWT key is too large"};
  }
  if (options.algorithm == JwtAlgorithm::HS256) {
    // A public key taken for a shared secret would let anyone who has it sign tokens.
    if (options.key.find("-----BEGIN") != std::string::npos) {
      return {nullptr, "HS256 takes a shared secret, not a PEM key"};
    }
    // 32 bytes are the 256 bits of a SHA-256 hash; a secret of 31 bytes is refused.
    if (options.key.size() < minSecret) {
      return {nullptr, fmt::format("an HS256 secret must have at least {} bytes", minSecret)};
    }
  } else if (auto why = checkPublicKey(options.key, options.algorithm)) {
    return {nullptr, *why};
  }
  return {std::make_shared<const JwtVerifier>(std::move(options)), {}};
}

// The time comes from the caller, so the result depends on the token, the options and `now` alone.
JwtResult JwtVerifier::Verify(std::string_view token,
                              std::chrono::system_clock::time_point now) const {
  // Comes first, so an oversized token costs no decoding.
  if (token.size() > maxToken) return refused("token malformed");
  // The header and claims are read here before libjwt checks the signature: the algorithm
  // must be the configured one whatever the token says (no "none", no HS256 made with a
  // public key as its secret).
  const std::size_t dot1 = token.find('.');
  // A missing first dot is carried over, since npos + 1 would wrap to 0 and search from the start
  // again. There must be exactly two dots: "a.b.c" gives 1 and 3, "a.b" has no second one, and
  // "a.b.c.d" is refused for its third.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return refused("token malformed");
  }
  const std::optional<json::object> header = jsonPart(token.substr(0, dot1));
  std::optional<json::object> claims = jsonPart(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!header || !claims) return refused("token malformed");
  const json::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->get_string() != algorithmName(options_.algorithm)) {
    return refused("token algorithm not accepted");
  }
  // "header.claims." has an empty signature and is refused before libjwt is asked.
  if (dot2 + 1 == token.size()) return refused("token signature invalid");

  jwt_t* decoded = nullptr;
  // jwt_decode needs text that ends in a NUL, which a string_view does not promise.
  const std::string text(token);
  const int rc = jwt_decode(&decoded, text.c_str(),
                            reinterpret_cast<const unsigned char*>(options_.key.data()),
                            static_cast<int>(options_.key.size()));
  // The algorithm is compared again as libjwt understood it, because libjwt reads the header for
  // itself.
  const bool verified =
      rc == 0 && decoded != nullptr && jwt_get_alg(decoded) == libjwtAlgorithm(options_.algorithm);
  // Nothing below uses libjwt's object; the claims come from the parse above.
  if (decoded != nullptr) jwt_free(decoded);
  if (!verified) return refused("token signature invalid");

  // From here the claims are the issuer's own words.
  const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
  // The leeway widens both ends. With 30 seconds, an exp of 1000 is accepted while t is below
  // 1030, and an nbf of 1000 from t = 970 on. An expiry is required, nbf is not.
  const double leeway = static_cast<double>(options_.leeway.count());
  const json::value* exp = claims->if_contains("exp");
  if (exp == nullptr) return refused("token has no expiry");
  const std::optional<double> expAt = numericDate(*exp);
  if (!expAt) return refused("token malformed");
  if (t >= *expAt + leeway) return refused("token expired");
  if (const json::value* nbf = claims->if_contains("nbf")) {
    const std::optional<double> nbfAt = numericDate(*nbf);
    if (!nbfAt) return refused("token malformed");
    if (t + leeway < *nbfAt) return refused("token not yet valid");
  }
  // An empty issuer in the options switches this check off, as an empty audience does for the next
  // one.
  if (!options_.issuer.empty()) {
    const json::value* iss = claims->if_contains("iss");
    if (iss == nullptr || !iss->is_string() || iss->get_string() != options_.issuer) {
      return refused("token issuer not accepted");
    }
  }
  if (!options_.audience.empty()) {
    const json::value* aud = claims->if_contains("aud");
    // The claim may be one string or an array, and one equal entry is enough. Once an audience is
    // configured, a token without the claim is refused.
    bool ok = false;
    if (aud != nullptr && aud->is_string()) {
      ok = aud->get_string() == options_.audience;
    } else if (aud != nullptr && aud->is_array()) {
      for (const json::value& a : aud->get_array()) {
        ok = ok || (a.is_string() && a.get_string() == options_.audience);
      }
    }
    if (!ok) return refused("token audience not accepted");
  }

  auto id = std::make_shared<Identity>();
  // A subject that is no string is treated as absent. The name falls back to the subject when it
  // is missing, empty or no string.
  if (const json::value* sub = claims->if_contains("sub"); sub && sub->is_string()) {
    id->subject = sub->get_string();
  }
  const json::value* name = claims->if_contains("name");
  id->name = name && name->is_string() && !name->get_string().empty()
                 ? std::string(name->get_string())
                 : id->subject;
  // An array sets both permissions. An object sets each from its own list, and a list it lacks
  // becomes empty: {"join": ["a"]} leaves publish with no patterns. Without the claim both stay
  // unset, unless it is required; then both become empty lists.
  if (!options_.topicsClaim.empty()) {
    const json::value* topics = claims->if_contains(options_.topicsClaim);
    if (topics == nullptr) {
      if (options_.topicsClaimRequired) {
        id->join.emplace();
        id->publish.emplace();
      }
    } else if (topics->is_array()) {
      id->join = patterns(topics);
      if (!id->join) return refused("token topics claim malformed");
      id->publish = id->join;
    } else if (const json::object* o = topics->if_object()) {
      id->join = patterns(o->if_contains("join"));
      id->publish = patterns(o->if_contains("publish"));
      if (!id->join || !id->publish) return refused("token topics claim malformed");
    } else {
      return refused("token topics claim malformed");
    }
  }
  // Moved last, because the pointers used above lead into these claims.
  id->claims = std::move(*claims);
  return {std::move(id), {}};
}

// Without a token the request is refused only if one is required. A token that is present but
// fails is refused either way, so a bad one never counts as none.
websocket::ConnectVerdict JwtVerifier::Check(const http::Request& req) const {
  const std::optional<std::string> token = RequestToken(req);
  if (!token) {
    if (options_.required) return {401, "token missing", nullptr};
    return {};
  }
  JwtResult r = Verify(*token, std::chrono::system_clock::now());
  if (!r) return {401, std::move(r.refusal), nullptr};
  return {0, {}, std::move(r.identity)};
}

// Looks in the Authorization fields, then the cookies, then the query. The first token found is
// the answer: if Verify refuses it, the later places are not tried.
std::optional<std::string> RequestToken(const http::Request& req) {
  // Beast keeps fields of the same name next to each other, so the walk from find to the first
  // other name sees them all. Schemes other than Bearer are passed over.
  for (auto it = req.find(bhttp::field::authorization);
       it != req.end() && it->name() == bhttp::field::authorization; ++it) {
    const std::string_view v = util::Trim(it->value());
    if (v.size() > 7 && util::EqualFoldASCII(v.substr(0, 7), "Bearer ")) {
      return std::string(util::Trim(v.substr(7)));
    }
  }
  for (auto it = req.find(bhttp::field::cookie);
       it != req.end() && it->name() == bhttp::field::cookie; ++it) {
    std::string_view rest = it->value();
    // Takes one pair per round: "a=1; nubo_token=x" gives "a=1", then "nubo_token=x" once trimmed.
    // Quotes around the value are dropped.
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = util::Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      constexpr std::string_view name = "nubo_token=";
      if (pair.starts_with(name)) {
        std::string_view value = pair.substr(name.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        // A cleared cookie (a logout) is no token.
        if (!value.empty()) return std::string(value);
      }
    }
  }
  const std::string_view target = req.target();
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    // A fragment is cut off first, or it would end up in the last value.
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // Only the query form is percent-decoded: "token=x%2Ey" gives "x.y". An empty "token=" is
      // skipped and the search goes on.
      if (pair.starts_with("token=") && pair.size() > 6) return percentDecoded(pair.substr(6));
    }
  }
  return std::nullopt;
}

// Without a key both parts are empty, which App::Run takes as no JWT check at all. Null with a
// reason makes it end the process, so a key with an unknown algorithm stops the start. Fractions
// of a second in the leeway are cut.
std::pair<std::shared_ptr<const JwtVerifier>, std::string> JwtFromSettings(const Settings& s) {
  if (s.jwtKey.empty()) return {};
  const std::optional<JwtAlgorithm> alg = ParseJwtAlgorithm(s.jwtAlgorithm);
  if (!alg) return {nullptr, "a JWT key needs --jwt-algorithm (HS256, RS256 or ES256)"};
  return JwtVerifier::New({.key = s.jwtKey,
                           .algorithm = *alg,
                           .audience = s.jwtAudience,
                           .issuer = s.jwtIssuer,
                           .leeway = std::chrono::duration_cast<std::chrono::seconds>(s.jwtLeeway),
                           .required = s.jwtRequired,
                           .topicsClaim = s.jwtTopicsClaim,
                           .topicsClaimRequired = s.jwtTopicsRequired});
}

}  // namespace nubo::app
