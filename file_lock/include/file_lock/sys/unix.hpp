// Forwards to the platform part's header under its current name.
#pragma once

#include "file_lock/sys/posix.hpp"
