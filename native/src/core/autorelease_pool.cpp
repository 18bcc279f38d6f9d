#include "native/core/autorelease_pool.hpp"

namespace corvane {

AutoreleasePool::AutoreleasePool() noexcept : pool_(nullptr) {}

AutoreleasePool::~AutoreleasePool() { pool_ = nullptr; }

}  // namespace corvane
