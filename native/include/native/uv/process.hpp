// A child process on a libuv loop: its standard output and standard error
// collected into one text, handed with the exit status to a callback.
//
// The caller holds only a weak handle to the running child (to ask for its
// process id or kill it); the container keeps itself alive while the child
// runs. The exit callback runs once the child has exited and both of its
// pipes have reached their end, so no output is lost; a descendant that
// keeps the pipes open delays it until it closes them. When the collected
// output already holds more than 102,400 bytes, it is dropped (not trimmed)
// before more bytes are appended, so the callback gets what arrived after
// the last drop: never nothing from a child that wrote something.
//
// Signals go only to a child that was spawned and has not exited: a failed
// spawn (process id 0) and a reaped child (whose id may belong to another
// process by then) are never signalled. A child that is killed or abandoned
// gets SIGTERM, never calls the exit callback, and is reaped when it ends.
//
// Thread rule: everything, `KillProcess` and `GetProcessId` included, on
// the loop's thread.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane::uv {

inline constexpr std::size_t MaxOutputBufferSize = 102400;

// Receives (exit code, collected output).
using ProcessExitCallback = std::function<void(std::int32_t, std::string)>;

class ProcessContainer : public std::enable_shared_from_this<ProcessContainer> {
 public:
  // Requires: on `loop`'s thread.
  ProcessContainer(uv_loop_t* loop, ProcessExitCallback onExit);
  ~ProcessContainer();
  ProcessContainer(const ProcessContainer&) = delete;
  ProcessContainer& operator=(const ProcessContainer&) = delete;

  // Spawns the child with `options` (standard input ignored, output and
  // error piped, flags replaced). On failure runs the exit callback at once
  // with the libuv error code and "Failed to spawn process", and returns an
  // empty handle.
  std::weak_ptr<ProcessContainer> Start(uv_process_options_t options);

  // Drops the container's own keep-alive: it goes away (and the child gets
  // SIGTERM) once no caller holds it.
  void Abandon();

  // The child's process id; 0 when none was spawned.
  int ProcessId() const;

 private:
  static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void OnExit(uv_process_t* process, std::int64_t exitStatus, int termSignal);
  void PipeEnded();
  void FinishWhenDone();

  uv_loop_t* const loop_;
  uv_process_t* process_;
  uv_pipe_t* pipeOut_;
  uv_pipe_t* pipeErr_;
  ProcessExitCallback onExit_;
  std::string output_;
  std::shared_ptr<ProcessContainer> keepAlive_;

  bool spawnCalled_ = false;
  bool spawned_ = false;
  bool exited_ = false;
  std::int64_t exitStatus_ = 0;
  int openPipes_ = 0;
};

// Starts `desc` on `loop`; a weak handle to the container, empty when the
// spawn failed (`onExit` has then been called already).
std::weak_ptr<ProcessContainer> RunProcess(uv_loop_t* loop, uv_process_options_t desc, ProcessExitCallback onExit);

// Empties `*handle` and lets its container go: the child gets SIGTERM and
// the exit callback is not called. A null pointer does nothing.
void KillProcess(std::weak_ptr<ProcessContainer>* handle);

// The child's process id while its container exists, else 0.
int GetProcessId(const std::weak_ptr<ProcessContainer>& handle);

namespace detail {

inline std::string ProcessArgumentToString(std::string&& argument) { return std::move(argument); }
inline std::string ProcessArgumentToString(const char* argument) { return argument; }

}  // namespace detail

}  // namespace corvane::uv
