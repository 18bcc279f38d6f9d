/*
 * Describes a damaged journal by its path, the error that revealed the damage and, if clearing
 * failed as well, that second error. Whether the second error is present selects the wording of
 * the message.
 */
#include "tessaron_journal/damaged_journal.hpp"

#include <utility>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_journal::journal {

// Both errors are held through shared pointers to const, so copies of this failure can share them;
// a null wipe_failure_ stands for a successful clearing.
DamagedJournal::DamagedJournal(std::string path, tessaron_error::Error cause,
                               std::optional<tessaron_error::Error> wipe_failure)
    : path_(std::move(path)),
      cause_(std::make_shared<const tessaron_error::Error>(std::move(cause))),
      wipe_failure_(wipe_failure ? std::make_shared<const tessaron_error::Error>(std::move(*wipe_failure)) : nullptr) {}

std::string DamagedJournal::display() const {
  if (wipe_failure_) {
    return "Journal damaged, clearing it failed. path=" + path_ + " cause=" + cause_->display() +
           " error=" + wipe_failure_->display();
  }
  return "Journal damaged, cleared it. path=" + path_ + " cause=" + cause_->display();
}

std::string DamagedJournal::debug() const {
  return "DamagedJournal { path: " + tessaron_error::debug_text::quote(path_) + ", cause: " + cause_->failure().debug() +
         ", wipe_failure: " + (wipe_failure_ ? "Some(" + wipe_failure_->failure().debug() + ")" : std::string("None")) +
         " }";
}

}  // namespace tessaron_journal::journal
