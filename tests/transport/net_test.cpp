#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/net.h"

namespace korvo::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

int intOption(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
  return value;
}

// The kernel takes what the helper asks for, in the units each option is
// counted in: a peer gone silent for a minute is given up within it.
TEST(NetTest, UnansweredConnectionIsGivenUpByTheKernel) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  giveUpUnansweredConnection(client, 60s);
  EXPECT_EQ(intOption(client, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
  // A limit under the options' one-second grain still gets a probe.
  giveUpUnansweredConnection(client, 1500ms);
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPIDLE), 1);
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(intOption(client, IPPROTO_TCP, TCP_USER_TIMEOUT), 1500);
  // The server side is left as it was.
  EXPECT_EQ(intOption(server, SOL_SOCKET, SO_KEEPALIVE), 0);
}

}  // namespace
}  // namespace korvo::net
