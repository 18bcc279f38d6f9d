// Every member of the header-only templates, instantiated once: clang's
// thread-safety analysis only sees a template member where it is
// instantiated, and the check (scripts/thread_safety_check.py) parses the
// production sources only.
#include "thread_utils/channel.hpp"
#include "thread_utils/work_queue.hpp"

namespace thread_utils {

template class Sender<int>;
template class Receiver<int>;
template class WorkQueue<int>;

}  // namespace thread_utils
