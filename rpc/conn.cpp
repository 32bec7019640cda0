#include "rpc/conn.hpp"

#include "base/address.hpp"

namespace nubo {

std::string Addr::String() const { return util::JoinHostPort(ip.to_string(), port); }

}  // namespace nubo
