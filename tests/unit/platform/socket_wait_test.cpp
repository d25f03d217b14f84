// Bounded waits on a socket: WaitReadable and WaitWritable over a loopback connection, WaitSocket with a
// waker another thread signals, and connects that are started and then waited for.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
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

// A waker ends a wait whether it was signalled before or during it, and every wait until it is cleared;
// a cleared waker lets the wait run to the socket's readiness or its time-out.
TEST(SocketWait, WakerEndsWaitsUntilCleared) {
  Connection connection;
  ASSERT_GT(connection.server, 0);
  net::SocketWaker waker;
  EXPECT_EQ(net::WaitSocket(connection.client, false, &waker, 50), net::SocketWait::kTimeout);
  EXPECT_EQ(net::LastSocketError(), ETIMEDOUT);

  std::thread signaller([&waker] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waker.Signal();
  });
  EXPECT_EQ(net::WaitSocket(connection.client, false, &waker, 20000), net::SocketWait::kWoken);
  signaller.join();
  // Signalled it stays: every wait given it ends at once, also for a send, and a second Signal changes nothing.
  waker.Signal();
  EXPECT_EQ(net::WaitSocket(connection.client, true, &waker, 20000), net::SocketWait::kWoken);
  EXPECT_EQ(net::WaitSocket(connection.client, false, &waker, 20000), net::SocketWait::kWoken);
  // A wait without the waker does not see it.
  EXPECT_EQ(net::WaitSocket(connection.client, true, nullptr, 1000), net::SocketWait::kReady);

  waker.Clear();
  EXPECT_FALSE(waker.IsSignalled());
  EXPECT_EQ(net::WaitSocket(connection.client, false, &waker, 50), net::SocketWait::kTimeout);
  ASSERT_EQ(net::Send(connection.server, "x", 1), 1);
  EXPECT_EQ(net::WaitSocket(connection.client, false, &waker, 20000), net::SocketWait::kReady);
  EXPECT_EQ(net::WaitSocket(-1, false, &waker, 0), net::SocketWait::kFailed);
  EXPECT_EQ(net::LastSocketError(), EBADF);
}

// Signals from another thread at every moment of a waiter's path: each wait ends woken, never at the end
// of its long time-out (a lost wake-up reads kTimeout). The signaller spins on the processor, not through
// the scheduler, so the moments stay spread over the path however busy the machine is.
TEST(SocketWait, WakerSignalledAtAnyMomentIsNeverLost) {
  Connection connection;
  ASSERT_GT(connection.server, 0);
  for (int round = 0; round < 200; ++round) {
    net::SocketWaker waker;
    std::thread signaller([&waker, round] {
      std::atomic<int> spins{0};
      while (spins.fetch_add(1, std::memory_order_relaxed) < round * 200) {
      }
      waker.Signal();
    });
    EXPECT_EQ(net::WaitSocket(connection.client, false, &waker, 60000), net::SocketWait::kWoken) << round;
    signaller.join();
  }
}

// A started connect is waited for like any other readiness: to a listener it connects, to a closed port
// it fails with the system's reason.
TEST(SocketWait, StartedConnectIsWaitedForAndGivesItsOutcome) {
  const int listener = net::CreateTcpSocket();
  uint16_t port = 0;
  ASSERT_TRUE(net::ListenIpv4(listener, 0x7f000001, 0, 4));
  ASSERT_TRUE(net::LocalAddress(listener, nullptr, &port));
  const int client = net::CreateTcpSocket();
  ASSERT_TRUE(net::SetNonBlocking(client));
  bool done = false;
  ASSERT_TRUE(net::StartConnectIpv4(client, 0x7f000001, port, &done));
  if (!done) {
    EXPECT_EQ(net::WaitSocket(client, true, nullptr, 5000), net::SocketWait::kReady);
  }
  EXPECT_TRUE(net::ConnectResult(client));
  // Non-blocking: a receive with nothing there fails at once and says it would have waited.
  char byte = 0;
  EXPECT_EQ(net::Receive(client, &byte, 1), -1);
  EXPECT_TRUE(net::WouldBlock());
  net::CloseSocket(client);
  net::CloseSocket(listener);

  const int refused = net::CreateTcpSocket();
  ASSERT_TRUE(net::SetNonBlocking(refused));
  done = false;
  // The closed listener's port: nobody listens there any more.
  if (net::StartConnectIpv4(refused, 0x7f000001, port, &done)) {
    EXPECT_FALSE(done);
    EXPECT_EQ(net::WaitSocket(refused, true, nullptr, 5000), net::SocketWait::kReady);
    EXPECT_FALSE(net::ConnectResult(refused));
  }
  EXPECT_EQ(net::LastSocketError(), ECONNREFUSED);
  net::CloseSocket(refused);
}

}  // namespace

// The unsent queue of a socket: bytes the peer has not taken stay counted, past the end of the data
// (ShutdownSend), until the peer takes them; then none are left. Where the system cannot tell, false.
TEST(SocketWait, UnsentQueueEmptiesOnceThePeerTookTheBytes) {
  Connection connection;
  ASSERT_GT(connection.server, 0);
  int64_t queued = -1;
  if (!net::UndeliveredBytes(connection.client, &queued)) GTEST_SKIP() << "the system cannot tell the unsent queue";
  EXPECT_EQ(queued, 0);
#if defined(_WIN32)
  GTEST_SKIP() << "Windows counts only the bytes in flight";
#endif
  // More than the peer's small receive buffer holds: the rest waits in the sender's queue.
  ASSERT_TRUE(net::SetNonBlocking(connection.client));
  const std::string block(256 * 1024, 'x');
  size_t sent = 0;
  while (sent < block.size()) {
    const int64_t done = net::Send(connection.client, block.data() + sent, block.size() - sent);
    if (done <= 0) break;
    sent += static_cast<size_t>(done);
  }
  ASSERT_GT(sent, 0u);
  ASSERT_TRUE(net::ShutdownSend(connection.client));
  ASSERT_TRUE(net::UndeliveredBytes(connection.client, &queued));
  EXPECT_GT(queued, 0);
  // The peer reads everything up to the end of the data.
  size_t received = 0;
  char buffer[65536];
  while (net::WaitReadable(connection.server, 2000)) {
    const int64_t got = net::Receive(connection.server, buffer, sizeof buffer);
    if (got <= 0) break;
    received += static_cast<size_t>(got);
  }
  EXPECT_EQ(received, sent);
  // The last acknowledgement may still be on its way: looked at for at most 2 s.
  for (int i = 0; i < 200 && net::UndeliveredBytes(connection.client, &queued) && queued != 0; ++i)
    net::WaitReadable(connection.client, 10);
  EXPECT_EQ(queued, 0);
}
