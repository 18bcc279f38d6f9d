// The unit of work of an executor: a callable behind a virtual `Run`, so
// that one queue holds work of any type.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace corvane::uv {

class ITask {
 public:
  virtual ~ITask() = default;
  virtual void Run() = 0;
};

template <class T>
struct IsStdFunction : std::false_type {};
template <class R, class... A>
struct IsStdFunction<std::function<R(A...)>> : std::true_type {};

template <class F>
class Task final : public ITask {
 public:
  explicit Task(F callable) : task(std::move(callable)) {}

  void Run() override {
    if constexpr (IsStdFunction<F>::value) {
      // Queuing an empty function is a programming error; calling it would
      // throw out of an event-loop callback.
      if (!task) std::abort();
    }
    task();
  }

  F task;
};

template <class F>
std::unique_ptr<ITask> MakeTask(F&& callable) {
  return std::make_unique<Task<std::decay_t<F>>>(std::forward<F>(callable));
}

}  // namespace corvane::uv
