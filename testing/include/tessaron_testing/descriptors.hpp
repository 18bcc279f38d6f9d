// The socket descriptors of the test process, to check that a child process
// started now would inherit none of them.
//
// Thread rule: any thread; a snapshot of the moment of the call.
#pragma once

#include <string>
#include <vector>

namespace tessaron_testing {

struct SocketDescriptors {
  // Every socket descriptor of the process.
  std::vector<int> all;
  // Those without FD_CLOEXEC, each as "fd N (socket:[inode])".
  std::vector<std::string> inheritable;
};

// Reads /proc/self/fd. Throws std::runtime_error when it cannot.
SocketDescriptors socket_descriptors();

}  // namespace tessaron_testing
