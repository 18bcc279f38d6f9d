// A scope object for platforms whose system libraries hand out objects that
// an autorelease pool reclaims. This platform has none: the pool holds
// nothing and its construction and destruction do nothing.
#pragma once

namespace corvane {

class AutoreleasePool {
 public:
  AutoreleasePool() noexcept;
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  void* pool_ = nullptr;
};

}  // namespace corvane
