// The unsigned 128-bit integer of the JSON layer (chunk hashes are held as
// one). `__extension__` keeps -Wpedantic quiet about the compiler extension.
#pragma once

namespace tessaron_json {

__extension__ typedef unsigned __int128 uint128;

}  // namespace tessaron_json
