/*
 * Tests the loopback TCP layer: address splitting and joining, listeners, connections and
 * dialling. Connect builds a listener, dials the address it reports and then accepts on the same
 * thread, so each test holds both ends of one stream; the dial completes before AcceptTcp is
 * called. The tests drive reads, writes, deadlines and Close, some of them from a second thread.
 * They check the error kind each operation reports: end of stream, timeout, closed or cancelled.
 * Descriptor counts taken before and after show whether explicit Close and destruction both give
 * the sockets back.
 */
#include "framework/entry/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "framework/entry/test_fds.h"

namespace morra::entry {
namespace {

using namespace std::chrono_literals;
using errors::Kind;

// Returns the listener, or null after recording a non-fatal failure, so tests check the result
// with ASSERT_TRUE before using it.
std::shared_ptr<TcpListener> MustListen(const std::string& address) {
  auto l = Listen(address);
  // The streamed text is built only when the expectation fails, so error() is read only on a
  // failed result.
  EXPECT_TRUE(l.ok()) << l.error().message();
  return l.ok() ? *l : nullptr;
}

// Text after the last colon, which also handles bracketed IPv6: "[::1]:18080" gives "18080".
std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// A connected pair over loopback: client side dialled, server side accepted.
struct Pair {
  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

// Port 0 lets the kernel pick a free port; Dial uses the listener's Addr(), which carries the real
// one.
Pair Connect(const std::string& address = "127.0.0.1:0") {
  Pair p;
  p.listener = MustListen(address);
  auto client = Dial(sync::Context::Background(), p.listener->Addr());
  EXPECT_TRUE(client.ok()) << client.error().message();
  auto server = p.listener->AcceptTcp();
  EXPECT_TRUE(server.ok()) << server.error().message();
  p.client = *client;
  p.server = *server;
  return p;
}

// SplitHostPort returns an error that tests as false on success, and every good case must also
// come back unchanged through JoinHostPort, which puts the brackets around "::1" again.
TEST(AddressTest, SplitAndJoin) {
  struct Case {
    std::string address, host, port;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:18080", "::1", "18080"},
      {":0", "", "0"},
      {"localhost:9", "localhost", "9"},
  };
  for (const auto& c : cases) {
    std::string host, port;
    ASSERT_FALSE(SplitHostPort(c.address, &host, &port)) << c.address;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(JoinHostPort(host, port), c.address);
  }
  std::string host, port;
  // Each must be rejected: no colon at all, an IPv6 host without brackets, and a bracket that is
  // never closed.
  for (const char* bad : {"no-port", "::1:80", "[::1:80"}) {
    EXPECT_TRUE(SplitHostPort(bad, &host, &port)) << bad;
  }
}

// Addr() must replace port 0 with the kernel's choice and keep the family, so the IPv6 host comes
// back in brackets.
TEST(ListenTest, ReportsTheRealPortAndFamily) {
  auto v4 = MustListen("127.0.0.1:0");
  ASSERT_TRUE(v4);
  // rfind with position 0 only matches at the start, so comparing with 0 is a starts-with test.
  EXPECT_EQ(v4->Addr().rfind("127.0.0.1:", 0), 0u) << v4->Addr();
  EXPECT_NE(PortOf(v4->Addr()), "0");

  auto v6 = MustListen("[::1]:0");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Addr().rfind("[::1]:", 0), 0u) << v6->Addr();
}

// An empty host must accept both families on one port; each accepted side's local address is the
// host the client dialled, and its remote address is the client's local one.
TEST(ListenTest, EmptyHostTakesIpv4AndIpv6Clients) {
  auto l = MustListen(":0");
  ASSERT_TRUE(l);
  std::string port = PortOf(l->Addr());
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto client = Dial(sync::Context::Background(), JoinHostPort(host, port));
    ASSERT_TRUE(client.ok()) << host << ": " << client.error().message();
    auto server = l->AcceptTcp();
    ASSERT_TRUE(server.ok());
    EXPECT_EQ((*server)->LocalAddr(), JoinHostPort(host, port));
    EXPECT_EQ((*server)->RemoteAddr(), (*client)->LocalAddr());
  }
}

TEST(ListenTest, Failures) {
  auto taken = MustListen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // Expected failures: a port already bound, a port above 65535, text without a port, an octet
  // above 255, and a service name instead of a number.
  for (std::string bad : {taken->Addr(), std::string("127.0.0.1:99999"), std::string("nonsense"),
                          std::string("256.1.1.1:0"), std::string("127.0.0.1:http")}) {
    auto l = Listen(bad);
    EXPECT_FALSE(l.ok()) << bad;
  }
  auto in_use = Listen(taken->Addr());
  ASSERT_FALSE(in_use.ok());
  // The in-use failure must keep the system's address-in-use wording in its message.
  EXPECT_NE(in_use.error().message().find("already in use"), std::string::npos)
      << in_use.error().message();
}

TEST(TcpConnTest, ReadAndWriteBothWaysThenEof) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Write("hello", 5).ok());
  char buf[16];
  // The test expects the 5 written bytes to arrive in this single Read.
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "hello");
  p.client->Close();
  r = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  // After the peer closes, Read reports kEof as an error rather than returning a zero count.
  EXPECT_EQ(r.error().kind(), Kind::kEof);
}

TEST(TcpConnTest, ReadDeadlineTimesOutAndClearingRestoresBlocking) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  char buf[4];

  ASSERT_FALSE(p.server->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
  auto start = std::chrono::steady_clock::now();
  auto r = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::kTimeout) << r.error().message();
  // 45ms rather than 50ms leaves slack for clock granularity between setting the deadline and
  // starting the read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

  // A deadline already past fails even with data waiting.
  ASSERT_TRUE(p.client->Write("x", 1).ok());
  // The pause lets the byte reach the server first, so the timeout below comes from the past
  // deadline and not from missing data.
  std::this_thread::sleep_for(10ms);
  r = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::kTimeout);

  // nullopt clears the deadline; the waiting "x" is then read at once.
  ASSERT_FALSE(p.server->SetReadDeadline(std::nullopt));
  r = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  // Blocking again: waits for data that comes well after the old deadline.
  std::thread writer([&] {
    // The byte is sent 100ms later, well after the cleared 50ms deadline, so a successful read
    // shows that Read blocks again.
    std::this_thread::sleep_for(100ms);
    p.client->Write("y", 1);
  });
  r = p.server->Read(buf, sizeof buf);
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(buf[0], 'y');
}

TEST(TcpConnTest, WriteDeadlineTimesOutWhenPeerDoesNotRead) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_FALSE(p.server->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms));
  // 1 MiB chunks, at most 64 of them, fill the socket buffers because the client never reads.
  // WriteCounted reports partial progress through written, so total must grow before the timeout.
  std::string chunk(1 << 20, 'z');
  errors::Error err;
  size_t total = 0;
  for (int i = 0; i < 64 && !err; i++) {
    size_t written = 0;
    err = p.server->WriteCounted(chunk.data(), chunk.size(), &written);
    total += written;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), Kind::kTimeout) << err.message();
  EXPECT_GT(total, 0u);
}

TEST(TcpConnTest, CloseFromAnotherThreadWakesBlockedReadAndAccept) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.server->Close();
    p.listener->Close();
  });
  char buf[4];
  auto r = p.server->Read(buf, sizeof buf);
  // Accept runs after Read returns; by then the closer may already have closed the listener, and
  // either way it must report kClosed.
  auto a = p.listener->Accept();
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::kClosed);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind(), Kind::kClosed);
  // The peer sees the end of the stream.
  auto peer = p.client->Read(buf, sizeof buf);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().kind(), Kind::kEof);
  // Closed twice: none; operations after close: closed.
  EXPECT_FALSE(p.server->Close());
  EXPECT_EQ(p.server->Write("x", 1).error().kind(), Kind::kClosed);
}

TEST(TcpConnTest, CloseFromAnotherThreadWakesBlockedWrite) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.server->Close();
  });
  // Write blocks once the buffers are full, and only the Close from the other thread can end it.
  std::string big(16 << 20, 'z');  // more than the socket buffers hold
  auto w = p.server->Write(big.data(), big.size());
  closer.join();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), Kind::kClosed) << w.error().message();
}

TEST(TcpConnTest, NoDescriptorLeaks) {
  // Counts the entries of /proc/self/fd, so the before and after totals include the directory
  // handle in the same way.
  int before = OpenDescriptors();
  for (int i = 0; i < 20; i++) {
    Pair p = Connect();
    // Even rounds close every socket explicitly; odd rounds rely on the destructors when p leaves
    // scope.
    if (i % 2 == 0) {
      p.client->Close();
      p.server->Close();
      p.listener->Close();
    }  // else: released by the destructors
  }
  {
    // Closed while a reader is inside Read: the reader releases it.
    Pair p = Connect();
    std::thread reader([&] {
      char c;
      p.server->Read(&c, 1);
    });
    // The sleep gives the reader time to block inside Read before Close runs.
    std::this_thread::sleep_for(20ms);
    p.server->Close();
    reader.join();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DialTest, RefusedAndCancelled) {
  auto l = MustListen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = l->Addr();
  // The port is free again after Close, so dialling it is expected to be refused.
  l->Close();
  auto refused = Dial(sync::Context::Background(), addr);
  EXPECT_FALSE(refused.ok());

  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  // The context is already done before Dial starts, so the dial must report kCanceled rather than
  // a connection error.
  cancel();
  auto cancelled = Dial(ctx, "127.0.0.1:1");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), Kind::kCanceled);
}

}  // namespace
}  // namespace morra::entry
