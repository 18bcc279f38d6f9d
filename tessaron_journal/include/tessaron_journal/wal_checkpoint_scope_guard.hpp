// Checkpoints a journal's write-ahead log when it goes out of scope.
//
// The transfer loop holds one for its whole run, so that however the loop
// ends, the progress accumulated in the log is folded into the database file.
//
// Thread rule: owned by one thread. Its checkpoint failure is not thrown to
// anyone: it is logged at error level.
#pragma once

#include "tessaron_journal/journal.hpp"

namespace tessaron_journal::journal {

class WalCheckpointScopeGuard {
 public:
  explicit WalCheckpointScopeGuard(Journal journal) : journal_(std::move(journal)) {}
  ~WalCheckpointScopeGuard();
  WalCheckpointScopeGuard(const WalCheckpointScopeGuard&) = delete;
  WalCheckpointScopeGuard& operator=(const WalCheckpointScopeGuard&) = delete;
  // A moved-from guard checkpoints nothing.
  WalCheckpointScopeGuard(WalCheckpointScopeGuard&& other) noexcept;
  WalCheckpointScopeGuard& operator=(WalCheckpointScopeGuard&&) = delete;

 private:
  std::optional<Journal> journal_;
};

}  // namespace tessaron_journal::journal
