/*
 * Turns a raised interrupt flag into a thrown `Interrupted` error that unwinds the caller.
 */
#include "tessaron/interrupt.hpp"

#include "tessaron_error/error.hpp"

namespace tessaron::interrupt {

void Interrupt::err_if_interrupted() const {
  if (is_interrupted()) throw tessaron_error::Error(tessaron_error::TessaronError::Interrupted());
}

}  // namespace tessaron::interrupt
