/*
 * Checkpoints the write-ahead log of the held journal when the guard is destroyed, on normal exit
 * and during exception unwinding alike, and reports a failure instead of letting it replace the
 * exception in flight.
 */
#include "tessaron_journal/wal_checkpoint_scope_guard.hpp"

#include <exception>
#include <utility>

#include "tessaron_error/crash.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_journal::journal");

namespace tessaron_journal::journal {

using tessaron_error::Error;

// Moving an optional leaves the source engaged, so it is explicitly emptied; the checkpoint then
// runs from the new guard only.
WalCheckpointScopeGuard::WalCheckpointScopeGuard(WalCheckpointScopeGuard&& other) noexcept
    : journal_(std::exchange(other.journal_, std::nullopt)) {}

WalCheckpointScopeGuard::~WalCheckpointScopeGuard() {
  if (!journal_) return;
  try {
    journal_->wal_checkpoint();
  } catch (const Error& e) {
    TLOG_ERROR("WalCheckpointScopeGuard failed to wal checkpoint, reason: {}", e.failure().debug());
  } catch (...) {
    // A destructor must not throw; a crash here is reported like any other.
    tessaron_error::report_crash(std::current_exception());
  }
}

}  // namespace tessaron_journal::journal
