/*
 * Tests the gateway end to end over loopback sockets: clients dial its real address and write
 * their first bytes, and the test accepts from virtual listeners and watches the State counters.
 * Because the accept task and workers run on their own threads, counters are polled with WaitState
 * rather than read once, and every blocking accept is bounded by AcceptWithin. The VirtualListener
 * and State tests at the end run without a gateway.
 */
#include "framework/entry/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/entry/counted_conn.h"
#include "framework/entry/test_fds.h"
#include "framework/util/value/json.h"

namespace morra::entry {
namespace {

using namespace std::chrono_literals;
using errors::Kind;
using Clock = std::chrono::steady_clock;

// Reads until n bytes arrived or the stream fails.
std::string ReadN(Conn& conn, size_t n) {
  // A short result means the stream failed before n bytes arrived; callers compare it with the
  // expected text.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(out.data() + got, n - got);
    if (!r.ok()) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// True when the peer closed the connection within a few seconds.
bool SeesEof(TcpConn& conn) {
  // A timeout also gives false, so a peer still holding its socket shows as no EOF.
  conn.SetReadDeadline(Clock::now() + 5s);
  char c;
  auto r = conn.Read(&c, 1);
  return !r.ok() && r.error().kind() == Kind::kEof;
}

// Accepts from l, giving up after d (the listener is then closed).
ConnPtr AcceptWithin(const ListenerPtr& l, Clock::duration d) {
  auto pending = std::async(std::launch::async, [l] { return l->Accept(); });
  // Closing the listener makes the pending Accept fail with kClosed, so get never blocks for long;
  // the listener stays closed afterwards.
  if (pending.wait_for(d) != std::future_status::ready) l->Close();
  auto r = pending.get();
  return r.ok() ? *r : nullptr;
}

class GatewayTest : public ::testing::Test {
 protected:
  void StartGateway(std::chrono::nanoseconds recognition_timeout = 10s) {
    gw_ = Gateway::New("127.0.0.1:0", {recognition_timeout});
    // Port 0 lets the system pick a free port, which Addr then reports.
    ASSERT_FALSE(gw_->Start(sync::Context::Background()));
  }
  void TearDown() override {
    // Stop acts only once, so tests that stopped the gateway themselves are unaffected.
    if (gw_) gw_->Stop();
  }

  // A client that has sent `first` (maybe nothing).
  std::shared_ptr<TcpConn> Client(std::string_view first = "") {
    auto c = Dial(sync::Context::Background(), gw_->Addr());
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    if (!first.empty()) {
      EXPECT_TRUE((*c)->Write(first.data(), first.size()).ok());
    }
    return *c;
  }

  // Waits up to 5 s for the counters to satisfy pred.
  bool WaitState(const std::function<bool(const StateSnapshot&)>& pred) {
    auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      if (pred(gw_->State())) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return pred(gw_->State());
  }

  std::shared_ptr<Gateway> gw_;
};

TEST_F(GatewayTest, SilentClientIsDiscardedAtTheDeadline) {
  StartGateway(200ms);
  // The client sends nothing, so recognition waits on its read until the 200 ms deadline.
  auto http = gw_->Apply({"GET"});
  auto start = Clock::now();
  auto client = Client();
  ASSERT_TRUE(WaitState([](const StateSnapshot& s) { return s.Request.Discarded == 1; }));
  EXPECT_GE(Clock::now() - start, 190ms);
  auto s = gw_->State();
  EXPECT_EQ(s.Request.Total, 1);
  // The discard took the connection back off Concurrency.
  EXPECT_EQ(s.Concurrency, 0);
  EXPECT_TRUE(SeesEof(*client));
}

TEST_F(GatewayTest, ShortOrUnknownStartsAreDiscardedAtOnce) {
  StartGateway(30s);
  auto http = gw_->Apply({"GET", "POST"});
  struct Case {
    std::string sent;
    bool close_after;
  } cases[] = {{"GE", true}, {"XYZ / HTTP/1.0\r\n\r\n", false}, {"get", false}};
  int64_t discarded = 0;
  for (const auto& c : cases) {
    auto client = Client(c.sent);
    if (c.close_after) client->Close();
    discarded++;
    // Each case must add one discard and bring Concurrency back to 0 before the next one starts.
    ASSERT_TRUE(WaitState([&](const StateSnapshot& s) {
      return s.Request.Discarded == discarded && s.Concurrency == 0;
    })) << c.sent;
    if (!c.close_after) {
      EXPECT_TRUE(SeesEof(*client)) << c.sent;
    }
  }
  // No case reached the listener; AcceptWithin also closes it here.
  EXPECT_EQ(AcceptWithin(http, 50ms), nullptr);
}

TEST_F(GatewayTest, RoutesByFirstThreeBytesAndReplaysThem) {
  StartGateway();
  auto http = gw_->Apply({"GET", "POST", "HEAD"});
  auto command = gw_->Apply({"CLI"});
  struct Case {
    std::vector<std::string> packets;
    ListenerPtr expected;
  } cases[] = {
      {{"GET / HTTP/1.0\r\n\r\n"}, http},
      {{"HEAD / HTTP/1.0\r\n\r\n"}, http},
      {{"CLI\x01\x02"}, command},
      // The first bytes in separate packets.
      {{"P", "O", "ST /x HTTP/1.0\r\n\r\n"}, http},
      {{"CL", "I\x05"}, command},
  };
  for (const auto& c : cases) {
    std::string whole;
    for (const auto& p : c.packets) whole += p;
    auto client = Client();
    // Writes with 20 ms gaps, so split first bytes reach the gateway in separate reads.
    std::thread sender([&] {
      for (const auto& p : c.packets) {
        client->Write(p.data(), p.size());
        std::this_thread::sleep_for(20ms);
      }
    });
    // Accepting runs alongside the sender because routing needs all three bytes first.
    auto conn = AcceptWithin(c.expected, 5s);
    sender.join();
    ASSERT_NE(conn, nullptr) << whole;
    EXPECT_NE(dynamic_cast<CountedConn*>(conn.get()), nullptr);
    // The whole stream, sniffed bytes included, comes back through the wrapper.
    EXPECT_EQ(ReadN(*conn, whole.size()), whole);
    EXPECT_EQ(conn->RemoteAddr(), client->LocalAddr());
    // Both addresses are the accepted socket's, passed through by the CountedConn.
    EXPECT_EQ(conn->LocalAddr(), gw_->Addr());
    conn->Close();
  }
  auto s = gw_->State();
  EXPECT_EQ(s.Request.Total, 5);
  // Each Close of a routed connection counted one processed request.
  EXPECT_EQ(s.Request.Processed, 5);
  EXPECT_EQ(s.Request.Discarded, 0);
  EXPECT_EQ(s.Concurrency, 0);
}

TEST_F(GatewayTest, CountedConnReplaysOneByteAtATimeAndCountsTraffic) {
  StartGateway();
  auto http = gw_->Apply({"GET"});
  auto client = Client("GETxy");
  auto conn = AcceptWithin(http, 5s);
  ASSERT_NE(conn, nullptr);
  // Recognition read the three bytes, but they count when read back.
  EXPECT_EQ(gw_->State().Traffic.In, 0);
  EXPECT_EQ(gw_->State().Concurrency, 1);
  for (char expected : std::string("GET")) {
    char c = 0;
    // Each one-byte read is served from the sniffed bytes without touching the socket.
    auto r = conn->Read(&c, 1);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, 1u);
    EXPECT_EQ(c, expected);
  }
  EXPECT_EQ(gw_->State().Traffic.In, 3);
  // With the sniffed bytes used up, reads go to the socket and are counted as well.
  EXPECT_EQ(ReadN(*conn, 2), "xy");
  EXPECT_EQ(gw_->State().Traffic.In, 5);

  ASSERT_TRUE(conn->Write("reply", 5).ok());
  EXPECT_EQ(ReadN(*client, 5), "reply");
  // Traffic.Out counts what the socket took.
  EXPECT_EQ(gw_->State().Traffic.Out, 5);

  // Closed twice: one processed request.
  EXPECT_FALSE(conn->Close());
  // The second Close leaves the counters as they are.
  EXPECT_FALSE(conn->Close());
  auto s = gw_->State();
  EXPECT_EQ(s.Request.Processed, 1);
  EXPECT_EQ(s.Concurrency, 0);
  EXPECT_TRUE(SeesEof(*client));
}

TEST_F(GatewayTest, ReadReturnsSniffedBytesWithWhatFollows) {
  StartGateway();
  auto http = gw_->Apply({"GET"});
  auto client = Client("GET /");
  auto conn = AcceptWithin(http, 5s);
  ASSERT_NE(conn, nullptr);
  // Lets " /" arrive, so the socket read after the three sniffed bytes gets it in the same call: 3
  // + 2 = 5 bytes.
  std::this_thread::sleep_for(20ms);  // "GET /" arrived as a whole
  char buf[64];
  auto r = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "GET /");
  EXPECT_EQ(gw_->State().Traffic.In, 5);
  // The peer's end shows after the replayed bytes.
  client->Close();
  // Nothing sniffed is left, so the socket's EOF comes through with no bytes to return.
  r = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::kEof);
}

TEST_F(GatewayTest, DirectListenerBypassesRecognitionAndCounters) {
  StartGateway();
  auto command = gw_->Apply({"CLI"});
  auto direct = gw_->Apply({});
  // Neither this call nor the next sets a direct listener, so the first client is still
  // recognised.
  gw_->Direct(std::make_shared<TcpListener>(-1));  // not a virtual listener: ignored
  gw_->Direct(nullptr);
  auto before = Client("CLI1");
  auto routed = AcceptWithin(command, 5s);
  ASSERT_NE(routed, nullptr);
  routed->Close();
  // The accept task counts a connection after queueing it, so the consumer
  // may see it first.
  ASSERT_TRUE(WaitState([](const StateSnapshot& s) { return s.Request.Total == 1; }));
  // The baseline the direct connection must leave unchanged.
  auto counted = gw_->State();

  // From here every connection goes to direct, even one starting with "CLI".
  gw_->Direct(direct);
  auto client = Client("CLI2");
  auto conn = AcceptWithin(direct, 5s);
  ASSERT_NE(conn, nullptr);
  // Handed out as the bare socket, not a CountedConn.
  EXPECT_EQ(dynamic_cast<CountedConn*>(conn.get()), nullptr);
  // Nothing was sniffed, so all four bytes come from the socket.
  EXPECT_EQ(ReadN(*conn, 4), "CLI2");
  conn->Close();
  auto s = gw_->State();
  EXPECT_EQ(s.Request.Total, counted.Request.Total);
  EXPECT_EQ(s.Request.Processed, counted.Request.Processed);
  EXPECT_EQ(s.Request.Discarded, counted.Request.Discarded);
  EXPECT_EQ(s.Traffic.In, counted.Traffic.In);
  // The routed connection's Close already removed it; the direct one was never added.
  EXPECT_EQ(s.Concurrency, 0);
}

TEST_F(GatewayTest, BindAndApplyRules) {
  StartGateway();
  // "GE" and "" are shorter than three bytes and are skipped.
  auto first = gw_->Apply({"GET", "GE", "", "POST"});
  EXPECT_EQ(gw_->Features(), (std::vector<std::string>{"GET", "POST"}));

  EXPECT_EQ(gw_->Bind("GE", first).message(), "short feature");
  EXPECT_EQ(gw_->Bind("PUT", std::make_shared<TcpListener>(-1)).message(), "invalid listener");
  // A null listener fails the same cast as a non-virtual one.
  EXPECT_EQ(gw_->Bind("PUT", nullptr).message(), "invalid listener");

  // The same feature again points it at the new listener.
  auto second = gw_->Apply({});
  // Rebinding "GET" moves it from first to second; the feature list is unchanged.
  EXPECT_FALSE(gw_->Bind("GET", second));
  // Features sharing three bytes make two registrations; the earlier wins.
  auto third = gw_->Apply({"POSTX"});
  // "POSTX" is stored whole, next to "POST".
  EXPECT_EQ(gw_->Features(), (std::vector<std::string>{"GET", "POST", "POSTX"}));

  auto get_client = Client("GET /");
  auto post_client = Client("POSTX");
  EXPECT_NE(AcceptWithin(second, 5s), nullptr);
  // "POSTX" starts with "POS", which the earlier "POST" entry of first matches first.
  EXPECT_NE(AcceptWithin(first, 5s), nullptr);
  // Nothing reaches third.
  EXPECT_EQ(AcceptWithin(third, 50ms), nullptr);
}

TEST_F(GatewayTest, RegistrationsMayChangeWhileConnectionsArrive) {
  StartGateway();
  auto http = gw_->Apply({"GET"});
  std::atomic<bool> done{false};
  std::thread registrar([&] {
    // At least one full round of the 200 extra features, however fast the
    // connections below are served.
    for (int i = 0; !done || i < 200; i++) {
      // "X0Y" through "X199Y" are all at least three bytes; from the second round on they replace
      // existing entries.
      gw_->Bind("X" + std::to_string(i % 200) + "Y", http);
      gw_->Bind("GET", http);
      // Direct ignores both values, yet each call still takes the registry lock the workers use.
      gw_->Direct(i % 2 ? nullptr : std::make_shared<TcpListener>(-1));
      gw_->Features();
    }
  });
  for (int i = 0; i < 20; i++) {
    auto client = Client("GET /");
    auto conn = AcceptWithin(http, 5s);
    // Every client must still be routed while the registry is being written.
    ASSERT_NE(conn, nullptr) << i;
  }
  done = true;
  registrar.join();
  // 200 distinct "X..Y" features plus "GET".
  EXPECT_EQ(gw_->Features().size(), 201u);
}

TEST_F(GatewayTest, ClosedListenerMakesDiscards) {
  StartGateway();
  auto http = gw_->Apply({"GET"});
  EXPECT_FALSE(http->Close());
  EXPECT_FALSE(http->Close());
  // A closed virtual listener fails Accept with kClosed.
  auto accepted = http->Accept();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().kind(), Kind::kClosed);

  auto client = Client("GET /");
  // Receive on the closed listener fails, so the worker abandons the wrapper and discards the
  // connection.
  ASSERT_TRUE(WaitState(
      [](const StateSnapshot& s) { return s.Request.Discarded == 1 && s.Concurrency == 0; }));
  EXPECT_TRUE(SeesEof(*client));
}

TEST_F(GatewayTest, FullListenerQueueHoldsConnectionsUntilAccepted) {
  StartGateway();
  auto http = gw_->Apply({"GET"});
  // Three more clients than a listener queue holds.
  constexpr int kClients = VirtualListener::kQueueCapacity + 3;
  std::vector<std::shared_ptr<TcpConn>> clients;
  for (int i = 0; i < kClients; i++) clients.push_back(Client("GET " + std::to_string(i)));
  // Total still reaches kClients: workers waiting in Receive hold connections while the rest wait
  // in the gateway queue.
  ASSERT_TRUE(WaitState([](const StateSnapshot& s) { return s.Request.Total == kClients; }));
  std::this_thread::sleep_for(50ms);
  // A full listener queue makes Receive wait, not fail, so nothing is discarded.
  EXPECT_EQ(gw_->State().Request.Discarded, 0);
  for (int i = 0; i < kClients; i++) {
    auto conn = AcceptWithin(http, 5s);
    ASSERT_NE(conn, nullptr) << i;
    conn->Close();
  }
  EXPECT_EQ(gw_->State().Request.Processed, kClients);
}

TEST_F(GatewayTest, StopClosesEverythingStillQueued) {
  // Baseline to show the gateway leaves no descriptor open.
  int descriptors = OpenDescriptors();
  StartGateway(30s);
  auto http = gw_->Apply({"GET"});  // never accepted from
  std::vector<std::shared_ptr<TcpConn>> clients;
  // Two silent clients hold both workers; the rest wait in the gateway queue.
  for (int i = 0; i < 2; i++) clients.push_back(Client());
  // Each silent client holds one worker in its read and one unit of Concurrency.
  ASSERT_TRUE(WaitState([](const StateSnapshot& s) { return s.Concurrency == 2; }));
  for (int i = 0; i < 6; i++) clients.push_back(Client("GET /"));
  // The other six wait in the gateway queue, which holds up to ten; Total counts all eight.
  ASSERT_TRUE(WaitState([](const StateSnapshot& s) { return s.Request.Total == 8; }));
  auto running = gw_->State();
  EXPECT_EQ(running.Accepting, 1);
  // Both workers set the same flag, so it reads 1, not 2.
  EXPECT_EQ(running.Processing, 1);

  auto start = Clock::now();
  // Stop closes the two sockets in recognition at once instead of waiting for their deadline.
  EXPECT_FALSE(gw_->Stop());
  EXPECT_LT(Clock::now() - start, 2s);  // not the 30 s recognition deadline
  EXPECT_FALSE(gw_->Stop());            // once only

  auto s = gw_->State();
  EXPECT_EQ(s.Accepting, 0);
  EXPECT_EQ(s.Processing, 0);
  EXPECT_EQ(s.Concurrency, 0);
  // Two discarded by the workers, six by the drain of the queue.
  EXPECT_EQ(s.Request.Discarded, 8);
  for (auto& c : clients) EXPECT_TRUE(SeesEof(*c));
  clients.clear();
  http.reset();
  gw_.reset();
  // Dropping the clients, the listener and the gateway releases every descriptor opened since the
  // baseline.
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(GatewayTest, StartFailsWhenTheAddressIsTaken) {
  StartGateway();
  // The first gateway's real address, so binding it again fails.
  auto second = Gateway::New(gw_->Addr());
  auto err = second->Start(sync::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("already in use"), std::string::npos) << err.message();
  // A failed Start runs no task.
  EXPECT_EQ(second->State().Accepting, 0);
  // The second gateway never started, so Stop has nothing to close.
  EXPECT_FALSE(second->Stop());
  EXPECT_TRUE(gw_->Start(sync::Context::Background()));  // started already
}

TEST_F(GatewayTest, CancelledParentEndsTheWorkers) {
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  gw_ = Gateway::New("127.0.0.1:0");
  ASSERT_FALSE(gw_->Start(ctx));
  // The accept task and the workers mark themselves once their threads run.
  ASSERT_TRUE(
      WaitState([](const StateSnapshot& s) { return s.Processing == 1 && s.Accepting == 1; }));
  // Cancelling the parent ends the gateway context, which closes the queue the workers wait on.
  cancel();
  EXPECT_TRUE(WaitState([](const StateSnapshot& s) { return s.Processing == 0; }));
  EXPECT_EQ(gw_->State().Accepting, 1);  // until Stop closes the socket
}

TEST(VirtualListenerTest, AcceptAfterCloseGivesQueuedOrClosed) {
  VirtualListener l("127.0.0.1:1");
  auto a = std::make_shared<TcpConn>(-1);
  ASSERT_TRUE(l.Receive(a));
  l.Close();
  // Receive is refused once the listener is closed.
  EXPECT_FALSE(l.Receive(std::make_shared<TcpConn>(-1)));
  // Sooner or later the closed failure; the queued one at most once.
  int returned = 0;
  // Repeated so the queued connection can show up at most once among the results, with every other
  // result kClosed.
  for (int i = 0; i < 100; i++) {
    auto r = l.Accept();
    if (r.ok()) {
      EXPECT_EQ(*r, a);
      returned++;
    } else {
      EXPECT_EQ(r.error().kind(), Kind::kClosed);
    }
  }
  EXPECT_LE(returned, 1);
}

TEST(VirtualListenerTest, ReceiveWaitsForRoomOrClose) {
  VirtualListener l("127.0.0.1:1");
  for (size_t i = 0; i < VirtualListener::kQueueCapacity; i++) {
    ASSERT_TRUE(l.Receive(std::make_shared<TcpConn>(-1)));
  }
  auto waiting =
      std::async(std::launch::async, [&] { return l.Receive(std::make_shared<TcpConn>(-1)); });
  // The queue is full, so this Receive is still waiting after 30 ms.
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(l.Accept().ok());
  // The Accept above made room.
  EXPECT_TRUE(waiting.get());

  auto refused =
      std::async(std::launch::async, [&] { return l.Receive(std::make_shared<TcpConn>(-1)); });
  EXPECT_EQ(refused.wait_for(30ms), std::future_status::timeout);
  l.Close();
  // Close releases a Receive still waiting for room, and that Receive reports failure.
  EXPECT_FALSE(refused.get());
}

TEST(StateTest, JsonForm) {
  State state;
  state.Accepting = 1;
  state.Processing = 1;
  state.Concurrency = 2;
  state.IncRequest(7);
  state.IncRequestProcessed(4);
  state.IncRequestDiscarded(1);
  // Five billion exceeds 32 bits, so this checks that the traffic counter's full 64-bit value
  // reaches the JSON.
  state.IncTrafficIn(5000000000);
  state.IncTrafficOut(42);
  auto json = value::ToJson(ToValue(state.Snapshot()));
  ASSERT_TRUE(json.ok());
  // Keys come in this fixed order, with the request and traffic counters nested.
  EXPECT_EQ(*json, R"({"accepting":1,"processing":1,"concurrency":2,)"
                   R"("request":{"total":7,"processed":4,"discarded":1},)"
                   R"("traffic":{"in":5000000000,"out":42}})");
}

}  // namespace
}  // namespace morra::entry
