// Byte counts in whole kibibytes, as the host is shown sizes. The one
// definition lives with the error kinds (their contexts show KiB too).
#pragma once

#include "tessaron_error/size_as_kb.hpp"

namespace tessaron::util {

// bytes >> 10: 1023 gives 0, 1024 gives 1, 1535 gives 1.
using tessaron_error::size_as_kb;

}  // namespace tessaron::util
