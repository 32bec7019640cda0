#pragma once
/// Turning values into body bytes and back. Values travel through a codec as JSON documents
/// (Boost.JSON's `value`), which any C++ type reaches through Boost.JSON's conversion
/// customisation (`tag_invoke` with `value_from_tag` / `value_to_tag`).

#include "rpc/error.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace nubo {

class Codec {
 public:
  virtual ~Codec() = default;
  /// The encoded bytes of `v`, or an error (then the bytes are whatever the codec produced).
  virtual std::pair<std::string, Error> Marshal(const boost::json::value& v) const = 0;
  /// Decodes `data` into `v`.
  virtual Error Unmarshal(std::span<const std::uint8_t> data, boost::json::value& v) const = 0;
};

/// The process-wide codec: a `JSONCodec`, fixed before any task starts.
extern std::shared_ptr<const Codec> DefaultCodec;

/// Encodes any JSON-convertible value with `codec`; a failed conversion is an encoding error.
template <class T>
std::pair<std::string, Error> Marshal(const Codec& codec, const T& v) {
  boost::json::value jv;
  try {
    jv = boost::json::value_from(v);
  } catch (const std::exception& e) {
    return {std::string(), Error::New(e.what())};
  }
  return codec.Marshal(jv);
}

/// Decodes `data` with `codec` into `out`; `out` is left unchanged on error.
template <class T>
Error Unmarshal(const Codec& codec, std::span<const std::uint8_t> data, T& out) {
  boost::json::value jv;
  if (Error err = codec.Unmarshal(data, jv)) return err;
  try {
    auto r = boost::json::try_value_to<T>(jv);
    if (!r) return Error::From(r.error());
    out = std::move(*r);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return {};
}

}  // namespace nubo
