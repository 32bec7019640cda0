/*
 * Converts between JSON values and text through Boost.JSON, handing failures back as `Error`
 * values.
 */
#include "rpc/codec/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace nubo {

std::pair<std::string, Error> JSONCodec::Marshal(const boost::json::value& v) const {
  try {
    return {boost::json::serialize(v), Error()};
  } catch (const std::exception& e) {
    return {std::string(), Error::New(e.what())};
  }
}

Error JSONCodec::Unmarshal(std::span<const std::uint8_t> data, boost::json::value& v) const {
  boost::system::error_code ec;
  // Parsed into a local first, so `v` keeps its old value on failure; empty input and trailing
  // text, as in `1 x`, fail too.
  boost::json::value parsed = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), ec);
  if (ec) return Error::From(ec);
  v = std::move(parsed);
  return {};
}

}  // namespace nubo
