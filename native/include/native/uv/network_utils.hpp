// Socket helpers.
#pragma once

#include <uv.h>

namespace corvane::uv {

class NetworkUtils {
 public:
  // Marks the socket's outgoing IPv4 traffic with DiffServ class CS5 (IP_TOS
  // 0xA0), falling back to CS3 (0x60) when CS5 is refused; `enable` false
  // clears the mark. Returns 0, or the negative libuv error when the socket
  // has no descriptor; option failures after the fallback are ignored.
  static int setDiffServ(uv_udp_t* socket, bool enable);
};

}  // namespace corvane::uv
