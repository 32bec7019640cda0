#pragma once
/// The JSON codec (RFC 8259) over Boost.JSON.

#include "rpc/codec/codec.hpp"

namespace nubo {

class JSONCodec final : public Codec {
 public:
  std::pair<std::string, Error> Marshal(const boost::json::value& v) const override;
  Error Unmarshal(std::span<const std::uint8_t> data, boost::json::value& v) const override;
};

}  // namespace nubo
