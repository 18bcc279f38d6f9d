// The failure of a journal operation that found the journal damaged.
//
// Damage is content the journal never writes itself: a row value of another
// type than the column's (a NULL, a text position, a blob checkpoint), a
// committed flag other than 0 or 1, a negative position, a file path that
// would leave the build's directory or alias another spelling of a path, or
// a file that SQLite reports as corrupt. Such a journal would fail the same
// way on every run, so the operation that finds it wipes it (the file goes
// and an empty latest-version journal takes its place, on the same handle)
// and fails with this: the patch stops, says why, and its next run plans
// from scratch. It never goes on with the unreadable rows left out: a resumed
// plan without its file intents would move nothing and still write the new
// "MANIFEST".
//
// It travels inside an `Error` like any foreign failure (reported to the host
// with code 9001); its cause is the SQLite or row failure that showed the
// damage.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron_error/failure.hpp"

namespace tessaron_journal::journal {

class DamagedJournal final : public tessaron_error::Failure {
 public:
  // `path`: the journal file. `wipe_failure`: why the wipe failed, when it
  // did (the damaged file may then still be there).
  DamagedJournal(std::string path, tessaron_error::Error cause,
                 std::optional<tessaron_error::Error> wipe_failure = std::nullopt);

  const std::string& path() const noexcept { return path_; }
  // True when the damaged journal was replaced by an empty one.
  bool wiped() const noexcept { return wipe_failure_ == nullptr; }
  const tessaron_error::Error* wipe_failure() const noexcept { return wipe_failure_.get(); }

  // "Journal damaged, cleared it. path=P cause=C", or when the wipe failed
  // "Journal damaged, clearing it failed. path=P cause=C error=E".
  std::string display() const override;
  // DamagedJournal { path: "P", cause: <debug>, wipe_failure: None | Some(<debug>) }
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_journal::journal::DamagedJournal"; }
  const tessaron_error::Error* cause() const override { return cause_.get(); }

 private:
  std::string path_;
  std::shared_ptr<const tessaron_error::Error> cause_;
  std::shared_ptr<const tessaron_error::Error> wipe_failure_;
};

}  // namespace tessaron_journal::journal
