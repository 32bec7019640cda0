#include "rpc/conn.hpp"

namespace nubo {

std::string Addr::String() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace nubo
