// Bounded waits on a socket: WaitReadable and WaitWritable over a loopback connection.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace {

namespace net = vesk::platform;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both ends of one loopback TCP connection; the receiving end has a small buffer.
struct Connection {
  Connection() {
    listener = net::CreateTcpSocket();
    const int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    uint16_t port = 0;
    if (!net::ListenIpv4(listener, 0x7f000001, 0, 1) || !net::LocalAddress(listener, nullptr, &port)) return;
    client = net::CreateTcpSocket();
    if (!net::ConnectIpv4(client, 0x7f000001, port)) return;
    server = net::AcceptConnection(listener);
  }
  ~Connection() {
    for (int socket : {client, server, listener})
      if (socket > 0) net::CloseSocket(socket);
  }
  int listener = -1;
  int client = -1;
  int server = -1;
};

TEST(SocketWait, ReadableOnceBytesArriveOrThePeerCloses) {
  Connection connection;
  ASSERT_GT(connection.server, 0);
  const auto start = Clock::now();
  EXPECT_FALSE(net::WaitReadable(connection.client, 200));
  EXPECT_EQ(net::LastSocketError(), ETIMEDOUT);
  EXPECT_GE(SecondsSince(start), 0.19);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_FALSE(net::WaitReadable(connection.client, 0));  // only looks

  ASSERT_EQ(net::Send(connection.server, "220 x\r\n", 7), 7);
  EXPECT_TRUE(net::WaitReadable(connection.client, 1000));
  char buffer[16];
  EXPECT_EQ(net::Receive(connection.client, buffer, sizeof buffer), 7);
  net::CloseSocket(connection.server);
  connection.server = -1;
  EXPECT_TRUE(net::WaitReadable(connection.client, 1000));  // the receive then reports the close
  EXPECT_EQ(net::Receive(connection.client, buffer, sizeof buffer), 0);
}

// A watchdog's shutdown from another thread ends a long wait at once.
TEST(SocketWait, ShutdownFromAnotherThreadEndsTheWait) {
  Connection connection;
  ASSERT_GT(connection.server, 0);
  std::thread watchdog([&connection] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    net::ShutdownBoth(connection.client);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(net::WaitReadable(connection.client, 10000));
  EXPECT_LT(SecondsSince(start), 1.0);
  watchdog.join();
}

TEST(SocketWait, WritableUntilThePeerStopsReading) {
  Connection connection;
  ASSERT_GT(connection.server, 0);
  EXPECT_TRUE(net::WaitWritable(connection.client, 0));
  const std::string block(65536, 'x');
#if defined(_WIN32)
  u_long nonBlocking = 1;
  ioctlsocket(static_cast<SOCKET>(connection.client), FIONBIO, &nonBlocking);
  while (::send(static_cast<SOCKET>(connection.client), block.data(), static_cast<int>(block.size()), 0) > 0) {
  }
#else
  while (::send(connection.client, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
#endif
  const auto start = Clock::now();
  EXPECT_FALSE(net::WaitWritable(connection.client, 200));
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_FALSE(net::WaitReadable(-1, 0));
  EXPECT_EQ(net::LastSocketError(), EBADF);
}

}  // namespace
