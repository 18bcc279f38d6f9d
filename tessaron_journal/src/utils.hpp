// Runs a unit of work on a connection inside one deferred transaction.
//
// "BEGIN DEFERRED", the work, "COMMIT". When the work throws, the transaction
// is rolled back and the work's exception propagates unchanged (a failure of
// the rollback itself is logged, not thrown, so it cannot hide the cause).
// A failure to begin or to commit propagates unchanged; when the commit fails
// and the transaction is still open, it is rolled back first, so that the
// connection is never left inside a transaction nobody will end.
//
// Thread rule: the caller holds whatever lock guards the connection.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "sqlite/connection.hpp"

namespace tessaron_journal::utils {

namespace detail {
// Rolls back the open transaction of `connection`, logging a failure.
void rollback_quietly(sqlite::Connection& connection) noexcept;
// "COMMIT", rolling back when it fails with the transaction still open.
void commit(sqlite::Connection& connection);
}  // namespace detail

template <class Work>
auto transaction(sqlite::Connection& connection, Work&& work) -> std::invoke_result_t<Work, sqlite::Connection&> {
  using Result = std::invoke_result_t<Work, sqlite::Connection&>;
  connection.execute_batch("BEGIN DEFERRED");
  if constexpr (std::is_void_v<Result>) {
    try {
      std::forward<Work>(work)(connection);
    } catch (...) {
      detail::rollback_quietly(connection);
      throw;
    }
    detail::commit(connection);
  } else {
    Result result = [&]() -> Result {
      try {
        return std::forward<Work>(work)(connection);
      } catch (...) {
        detail::rollback_quietly(connection);
        throw;
      }
    }();
    detail::commit(connection);
    return result;
  }
}

}  // namespace tessaron_journal::utils
