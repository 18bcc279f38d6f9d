// setDiffServ on a real UDP socket, read back with getsockopt(IP_TOS).
#include "native/uv/network_utils.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

namespace corvane::uv {
namespace {

int TosOf(uv_udp_t* udp) {
  uv_os_fd_t fd = -1;
  EXPECT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(udp), &fd), 0);
  int tos = -1;
  socklen_t length = sizeof tos;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &length), 0);
  return tos;
}

TEST(NetworkUtils, SetDiffServMarksAndClearsAUdpSocket) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_udp_t udp;
  uv_udp_init(&loop, &udp);
  // Without a socket yet: the descriptor lookup's error comes back.
  EXPECT_EQ(NetworkUtils::setDiffServ(&udp, true), UV_EBADF);
  sockaddr_in address{};
  uv_ip4_addr("127.0.0.1", 0, &address);
  ASSERT_EQ(uv_udp_bind(&udp, reinterpret_cast<const sockaddr*>(&address), 0), 0);
  EXPECT_EQ(NetworkUtils::setDiffServ(&udp, true), 0);
  EXPECT_EQ(TosOf(&udp), 0xA0);
  EXPECT_EQ(NetworkUtils::setDiffServ(&udp, false), 0);
  EXPECT_EQ(TosOf(&udp), 0);
  uv_close(reinterpret_cast<uv_handle_t*>(&udp), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace
}  // namespace corvane::uv
