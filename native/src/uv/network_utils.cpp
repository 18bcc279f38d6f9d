/*
 * Marks a UDP socket's outgoing IPv4 packets with a priority class, or clears the mark, by setting
 * IP_TOS on its descriptor.
 */
#include "native/uv/network_utils.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace corvane::uv {
namespace {

constexpr int kTosCs5 = 0xA0;
constexpr int kTosCs3 = 0x60;

bool SetTos(uv_os_fd_t fd, int tos) { return ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0; }

}  // namespace

int NetworkUtils::setDiffServ(uv_udp_t* socket, bool enable) {
  uv_os_fd_t fd = -1;
  if (const int rc = uv_fileno(reinterpret_cast<const uv_handle_t*>(socket), &fd); rc < 0) return rc;
  if (enable) {
    // CS3 is tried only when the system refuses CS5; a refusal of both still returns 0.
    if (!SetTos(fd, kTosCs5)) SetTos(fd, kTosCs3);
  } else {
    SetTos(fd, 0);
  }
  return 0;
}

}  // namespace corvane::uv
