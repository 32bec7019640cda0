#pragma once
/// Identity at connect from a JSON Web Token: the token is taken from the upgrade request
/// (`Authorization: Bearer`, the `nubo_token` cookie, or the `token` query parameter), its
/// signature checked by libjwt with the one configured algorithm, its times, audience and
/// issuer checked here, and its claims made into an `Identity` with per-topic permissions.

#include "rpc/extension/protocol/websocket/listener.hpp"
#include "rpc/identity.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nubo::app {

struct Settings;

/// Signature algorithms a verifier takes; a token must use exactly the configured one.
enum class JwtAlgorithm { HS256, RS256, ES256 };

/// "HS256", "RS256", "ES256", or nothing.
std::optional<JwtAlgorithm> ParseJwtAlgorithm(std::string_view name);

struct JwtOptions {
  /// HS256: the secret's bytes (at least 32); RS256/ES256: a PEM public key.
  std::string key;
  JwtAlgorithm algorithm = JwtAlgorithm::HS256;
  /// Checked when not empty: `aud` (a string or an array) must contain it.
  std::string audience;
  /// Checked when not empty: `iss` must equal it.
  std::string issuer;
  /// Clock skew allowed on `exp` and `nbf`.
  std::chrono::seconds leeway{0};
  /// Without a token: 401, instead of an anonymous connection.
  bool required = false;
  /// The claim that lists the topics the holder may join and publish to: an array (both), or
  /// {"join": [...], "publish": [...]}; empty: no per-topic permissions.
  std::string topicsClaim;
  /// A token without that claim may join and publish nothing (else: everything).
  bool topicsClaimRequired = false;
};

/// What a verification found: an identity, or a refusal (status 401, a short reason that
/// holds neither the token nor the key).
struct JwtResult {
  std::shared_ptr<const Identity> identity;
  std::string refusal;
  explicit operator bool() const { return identity != nullptr; }
};

class JwtVerifier {
 public:
  /// A verifier, or why `options` cannot make one (a key that does not fit the algorithm).
  static std::pair<std::shared_ptr<const JwtVerifier>, std::string> New(JwtOptions options);

  /// Checks `token` at the time `now`.
  JwtResult Verify(std::string_view token, std::chrono::system_clock::time_point now) const;
  /// The connect hook's decision on an upgrade request.
  websocket::ConnectVerdict Check(const http::Request& req) const;

  const JwtOptions& Options() const { return options_; }

  explicit JwtVerifier(JwtOptions options) : options_(std::move(options)) {}

 private:
  JwtOptions options_;
};

/// The token of an upgrade request: the `Authorization: Bearer` header, else the `nubo_token`
/// cookie, else the `token` query parameter (percent-decoded); nothing when none is there (an
/// empty cookie or parameter is none).
std::optional<std::string> RequestToken(const http::Request& req);

/// The verifier the settings ask for (`--jwt-key` and friends), or nothing when no key is
/// set; why it cannot be made when the key does not fit.
std::pair<std::shared_ptr<const JwtVerifier>, std::string> JwtFromSettings(const Settings& s);

}  // namespace nubo::app
