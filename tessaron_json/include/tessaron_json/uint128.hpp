// The unsigned 128-bit integer of the JSON layer (chunk hashes are held as
// one): the engine's one 128-bit type.
#pragma once

#include "tessaron_error/uint128.hpp"

namespace tessaron_json {

using uint128 = tessaron_error::uint128;

}  // namespace tessaron_json
