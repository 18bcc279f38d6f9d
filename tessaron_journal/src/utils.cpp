#include "utils.hpp"

#include "tessaron_error/failure.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_journal::utils");

namespace tessaron_journal::utils::detail {

void rollback_quietly(sqlite::Connection& connection) noexcept {
  // SQLite may already have rolled back on its own (for example after a
  // full disk); a second ROLLBACK would only fail.
  if (connection.is_autocommit()) return;
  try {
    connection.execute_batch("ROLLBACK");
  } catch (const tessaron_error::Error& e) {
    TLOG_ERROR("failed to roll back transaction: {}", e.debug());
  } catch (...) {
    TLOG_ERROR("failed to roll back transaction");
  }
}

void commit(sqlite::Connection& connection) {
  try {
    connection.execute_batch("COMMIT");
  } catch (...) {
    rollback_quietly(connection);
    throw;
  }
}

}  // namespace tessaron_journal::utils::detail
