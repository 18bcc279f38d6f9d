#include "native/uv/process.hpp"

#include <csignal>
#include <utility>

#include "native/uv/allocator.hpp"

namespace corvane::uv {
namespace {

template <class Handle>
void CloseAndFree(Handle* handle) {
  uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) { delete reinterpret_cast<Handle*>(h); });
}

}  // namespace

ProcessContainer::ProcessContainer(uv_loop_t* loop, ProcessExitCallback onExit)
    : loop_(loop),
      process_(new uv_process_t{}),
      pipeOut_(new uv_pipe_t{}),
      pipeErr_(new uv_pipe_t{}),
      onExit_(std::move(onExit)) {
  process_->pid = 0;
  process_->data = this;
  uv_pipe_init(loop_, pipeOut_, 0);
  uv_pipe_init(loop_, pipeErr_, 0);
  pipeOut_->data = this;
  pipeErr_->data = this;
}

ProcessContainer::~ProcessContainer() {
  onExit_ = nullptr;
  pipeOut_->data = nullptr;
  pipeErr_->data = nullptr;
  process_->data = nullptr;
  for (uv_pipe_t* pipe : {pipeOut_, pipeErr_}) {
    uv_read_stop(reinterpret_cast<uv_stream_t*>(pipe));
    CloseAndFree(pipe);
  }
  if (spawned_ && !exited_) {
    // Still running: it is told to end, and its handle stays open until it
    // exits so that it is reaped (OnExit closes it then).
    uv_process_kill(process_, SIGTERM);
  } else if (spawnCalled_) {
    CloseAndFree(process_);  // uv_spawn initialized the handle, even when it failed
  } else {
    delete process_;
  }
}

std::weak_ptr<ProcessContainer> ProcessContainer::Start(uv_process_options_t options) {
  keepAlive_ = shared_from_this();
  uv_stdio_container_t stdio[3];
  stdio[0].flags = UV_IGNORE;
  stdio[1].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
  stdio[1].data.stream = reinterpret_cast<uv_stream_t*>(pipeOut_);
  stdio[2].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
  stdio[2].data.stream = reinterpret_cast<uv_stream_t*>(pipeErr_);
  options.stdio = stdio;
  options.stdio_count = 3;
  options.exit_cb = &ProcessContainer::OnExit;
  options.flags = UV_PROCESS_WINDOWS_HIDE;

  spawnCalled_ = true;
  if (const int rc = uv_spawn(loop_, process_, &options); rc != 0) {
    output_ = "Failed to spawn process";
    auto self = std::move(keepAlive_);
    if (onExit_) onExit_(rc, std::move(output_));
    return {};
  }
  spawned_ = true;
  openPipes_ = 2;
  for (uv_pipe_t* pipe : {pipeOut_, pipeErr_}) {
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(pipe), &AllocReceiveBuffer, &ProcessContainer::OnRead) != 0) {
      --openPipes_;
    }
  }
  return weak_from_this();
}

void ProcessContainer::Abandon() { keepAlive_.reset(); }

int ProcessContainer::ProcessId() const { return process_->pid; }

void ProcessContainer::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  const ReceiveBuffer received(buf, nread);
  auto* self = static_cast<ProcessContainer*>(stream->data);
  if (self == nullptr) return;
  if (nread < 0) {
    // The end of this pipe (or a read error, which ends it as well).
    uv_read_stop(stream);
    self->PipeEnded();
    return;
  }
  // libuv also reports a read that found the pipe momentarily empty (no
  // bytes): dropping on it could leave nothing of a large output at all.
  if (received.size() == 0) return;
  if (self->output_.size() > MaxOutputBufferSize) self->output_ = std::string();
  self->output_.append(received.data(), received.size());
}

void ProcessContainer::OnExit(uv_process_t* process, std::int64_t exitStatus, int /*termSignal*/) {
  auto* self = static_cast<ProcessContainer*>(process->data);
  if (self == nullptr) {
    // The container went away while the child ran; it is reaped now.
    CloseAndFree(process);
    return;
  }
  self->exited_ = true;
  self->exitStatus_ = exitStatus;
  self->FinishWhenDone();
}

void ProcessContainer::PipeEnded() {
  --openPipes_;
  FinishWhenDone();
}

void ProcessContainer::FinishWhenDone() {
  if (!exited_ || openPipes_ > 0 || keepAlive_ == nullptr) return;
  // The container may go away with its keep-alive; it stays until return.
  auto self = std::move(keepAlive_);
  if (onExit_) onExit_(static_cast<std::int32_t>(exitStatus_), std::move(output_));
}

std::weak_ptr<ProcessContainer> RunProcess(uv_loop_t* loop, uv_process_options_t desc, ProcessExitCallback onExit) {
  auto container = std::make_shared<ProcessContainer>(loop, std::move(onExit));
  return container->Start(desc);
}

void KillProcess(std::weak_ptr<ProcessContainer>* handle) {
  if (handle == nullptr) return;
  if (auto container = std::exchange(*handle, {}).lock()) container->Abandon();
}

int GetProcessId(const std::weak_ptr<ProcessContainer>& handle) {
  const auto container = handle.lock();
  return container ? container->ProcessId() : 0;
}

}  // namespace corvane::uv
