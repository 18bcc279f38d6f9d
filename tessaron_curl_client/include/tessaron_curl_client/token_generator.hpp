// Tokens that identify the transfers on the multi handle: 1, 2, 3, ...;
// after the largest value the next is 1 again, so 0 is never handed out.
//
// Thread rule: one owner (the worker thread).
#pragma once

#include <cstdint>

namespace tessaron_curl_client::token_generator {

class TokenGenerator {
 public:
  explicit TokenGenerator(std::uint64_t last = 0) noexcept : last_(last) {}
  std::uint64_t next() noexcept {
    last_ = last_ == UINT64_MAX ? 1 : last_ + 1;
    return last_;
  }

 private:
  std::uint64_t last_;
};

}  // namespace tessaron_curl_client::token_generator
