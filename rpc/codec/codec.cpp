/*
 * Creates the default codec during static initialisation, so other files' static initialisers may
 * still find it null.
 */
#include "rpc/codec/codec.hpp"

#include "rpc/codec/json.hpp"

namespace nubo {

std::shared_ptr<const Codec> DefaultCodec = std::make_shared<JSONCodec>();

}  // namespace nubo
