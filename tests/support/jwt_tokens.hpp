#pragma once
/// Keys and tokens for tests of identity at connect: RSA and P-256 key pairs made by OpenSSL
/// at test time, tokens signed by libjwt (the library the server verifies with) or assembled
/// by hand where a test needs one no signer would make.

#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/beast/core/detail/base64.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace nubo::testing {

struct KeyPair {
  std::string privatePem;
  std::string publicPem;
};

/// A fresh key pair: "RSA" (2048 bits) or "EC" (P-256).
inline KeyPair MakeKeyPair(std::string_view type) {
  EVP_PKEY* key = type == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  auto pem = [&](bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    const int ok = priv ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out = ok == 1 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
    BIO_free(bio);
    return out;
  };
  KeyPair pair{pem(true), pem(false)};
  EVP_PKEY_free(key);
  if (pair.privatePem.empty() || pair.publicPem.empty()) throw std::runtime_error("PEM failed");
  return pair;
}

/// `claims` (a JSON object's text) signed with `alg` ("HS256", "RS256", "ES256") and `key`
/// (the secret, or a PEM private key).
inline std::string SignToken(std::string_view alg, std::string_view key, const std::string& claims) {
  jwt_t* jwt = nullptr;
  if (jwt_new(&jwt) != 0) throw std::runtime_error("jwt_new failed");
  std::string out;
  if (jwt_add_grants_json(jwt, claims.c_str()) == 0 &&
      jwt_set_alg(jwt, jwt_str_alg(std::string(alg).c_str()),
                  reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size())) == 0) {
    if (char* s = jwt_encode_str(jwt)) {
      out = s;
      ::free(s);
    }
  }
  jwt_free(jwt);
  if (out.empty()) throw std::runtime_error("signing failed");
  return out;
}

/// base64url without padding, for tokens assembled by hand.
inline std::string Base64Url(std::string_view in) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(in.size()), '\0');
  out.resize(b64::encode(out.data(), in.data(), in.size()));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace nubo::testing
