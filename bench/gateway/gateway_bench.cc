// Gateway benchmarks on loopback, each against its plain counterpart in the
// same run, rounds interleaved so that machine noise hits both sides alike.
//
// (a) Connections per second: clients connect, send one small request, read
//     the reply until the server closes. Served by a plain accept loop on a
//     listening socket, and by a consumer of a gateway's virtual listener
//     doing the same work.
// (b) A 4 KiB echo loop: the client writes 4 KiB and reads them back; the
//     server side reads and writes through a bare socket descriptor, through
//     TcpConn, and through the counted connection the gateway hands out.
//
// A hand-written driver rather than Google Benchmark: both cases need
// several threads, per-round listeners and interleaved rounds, and report
// ratios between variants.
//
// Usage: gateway_bench [--seconds S] [--rounds R] [--clients C]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/entry/counted_conn.h"
#include "framework/entry/gateway.h"
#include "framework/entry/tcp.h"

namespace morra::entry {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRequest[] = "GET /ping HTTP/1.0\r\n\r\n";
constexpr char kReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Settings {
  double seconds = 1.0;
  int rounds = 5;
  int clients = 2;
};

// CPU time of the whole process (clients and server alike), in seconds.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What one round measured: per wall-clock second and per CPU second.
struct Rate {
  double per_second = 0;
  double per_cpu_second = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

sockaddr_in LoopbackAddr(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

void Must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

// One client connection: connect, send the request, read until EOF.
bool OneRequest(const sockaddr_in& sa) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) {
      char buf[256];
      size_t got = 0;
      for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      ok = got == sizeof kReply - 1;
    }
  }
  // The server closed first; a reset here spares both sides TIME_WAIT, so
  // that rounds of many short connections do not run out of port pairs.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return ok;
}

// Serves one connection: one small request, one small reply, close.
void ServeOne(Conn& conn) {
  char buf[512];
  if (conn.Read(buf, sizeof buf).ok()) conn.Write(kReply, sizeof kReply - 1);
  conn.Close();
}

// Client load against addr for the given time: connections per second.
Rate ClientLoad(const std::string& addr, const Settings& s) {
  sockaddr_in sa = LoopbackAddr(addr);
  std::atomic<long> done{0}, failed{0};
  auto until = Clock::now() + std::chrono::duration<double>(s.seconds);
  auto start = Clock::now();
  double cpu_start = ProcessCpuSeconds();
  std::vector<std::thread> clients;
  for (int i = 0; i < s.clients; i++) {
    clients.emplace_back([&] {
      while (Clock::now() < until) (OneRequest(sa) ? done : failed)++;
    });
  }
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = ProcessCpuSeconds() - cpu_start;
  if (failed > 0) std::fprintf(stderr, "  %ld failed connections\n", failed.load());
  return {static_cast<double>(done) / elapsed, static_cast<double>(done) / cpu};
}

// Serves with a plain accept loop.
Rate PlainRound(const Settings& s) {
  auto l = Listen("127.0.0.1:0");
  Must(l.ok(), "listen");
  auto listener = *l;
  std::thread server([&] {
    for (;;) {
      auto c = listener->AcceptTcp();
      if (!c.ok()) return;
      ServeOne(**c);
    }
  });
  Rate cps = ClientLoad(listener->Addr(), s);
  listener->Close();
  server.join();
  return cps;
}

// Serves through a gateway and a virtual listener.
Rate GatewayRound(const Settings& s) {
  auto gw = Gateway::New("127.0.0.1:0");
  Must(!gw->Start(sync::Context::Background()), "gateway start");
  auto listener = gw->Apply({"GET"});
  std::thread consumer([&] {
    for (;;) {
      auto c = listener->Accept();
      if (!c.ok()) return;
      ServeOne(**c);
    }
  });
  Rate cps = ClientLoad(gw->Addr(), s);
  listener->Close();
  consumer.join();
  gw->Stop();
  auto st = gw->State();
  if (st.Request.Discarded != 0) {
    std::fprintf(stderr, "  %ld discarded by the gateway\n",
                 static_cast<long>(st.Request.Discarded));
  }
  return cps;
}

// --- (b) 4 KiB echo -----------------------------------------------------------

constexpr size_t kChunk = 4096;

enum class Side { kBare, kTcpConn, kCounted };

const char* SideName(Side side) {
  switch (side) {
    case Side::kBare:
      return "bare socket";
    case Side::kTcpConn:
      return "TcpConn";
    case Side::kCounted:
      return "counted Conn";
  }
  return "";
}

bool ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const char* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t r = send(fd, buf + put, n - put, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += static_cast<size_t>(r);
  }
  return true;
}

bool ReadFull(Conn& conn, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = conn.Read(buf + got, n - got);
    if (!r.ok()) return false;
    got += *r;
  }
  return true;
}

// A connected loopback pair as raw descriptors: {client, server}.
std::pair<int, int> RawPair() {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Must(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
  Must(listen(lfd, 1) == 0, "listen");
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Must(connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "connect");
  int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  Must(sfd >= 0, "accept");
  close(lfd);
  int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {cfd, sfd};
}

// Round trips of 4 KiB per second, the server side read and written as
// `side`; per CPU second counts the server thread's own CPU time only.
Rate EchoRound(Side side, const Settings& s) {
  auto [cfd, sfd] = RawPair();
  std::shared_ptr<Conn> conn;
  if (side != Side::kBare) {
    auto tcp = std::make_shared<TcpConn>(sfd);
    sfd = -1;
    if (side == Side::kTcpConn) {
      conn = tcp;
    } else {
      auto state = std::make_shared<State>();
      state->Concurrency.fetch_add(1);
      conn = std::make_shared<CountedConn>(tcp, "", state);
    }
  }
  long served = 0;
  double server_cpu = 0;
  std::thread server([&, sfd = sfd] {
    std::vector<char> buf(kChunk);
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (;;) {
      if (conn) {
        if (!ReadFull(*conn, buf.data(), kChunk)) break;
        if (!conn->Write(buf.data(), kChunk).ok()) break;
      } else {
        if (!ReadFull(sfd, buf.data(), kChunk)) break;
        if (!WriteFull(sfd, buf.data(), kChunk)) break;
      }
      served++;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    server_cpu = static_cast<double>(end.tv_sec - start.tv_sec) +
                 static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
  });
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  long trips = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(s.seconds);
  while (Clock::now() < until) {
    for (int i = 0; i < 64; i++) {
      Must(WriteFull(cfd, out.data(), kChunk), "echo write");
      Must(ReadFull(cfd, in.data(), kChunk), "echo read");
    }
    trips += 64;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  shutdown(cfd, SHUT_RDWR);
  server.join();
  close(cfd);
  if (sfd >= 0) close(sfd);
  return {static_cast<double>(trips) / elapsed, static_cast<double>(served) / server_cpu};
}

int Main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") {
      s.seconds = std::atof(argv[i + 1]);
    } else if (flag == "--rounds") {
      s.rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--clients") {
      s.clients = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R] [--clients C]\n", argv[0]);
      return 2;
    }
  }
  std::printf("rounds %d x %.2fs, %d client threads, %u processors\n", s.rounds, s.seconds,
              s.clients, std::thread::hardware_concurrency());

  std::vector<double> plain, gateway, plain_cpu, gateway_cpu;
  for (int r = 0; r < s.rounds; r++) {
    // Alternate which goes first, so that neither always runs warm.
    Rate p, g;
    if (r % 2 == 0) {
      p = PlainRound(s);
      g = GatewayRound(s);
    } else {
      g = GatewayRound(s);
      p = PlainRound(s);
    }
    plain.push_back(p.per_second);
    gateway.push_back(g.per_second);
    plain_cpu.push_back(p.per_cpu_second);
    gateway_cpu.push_back(g.per_cpu_second);
    std::printf(
        "  round %d: plain %.0f conn/s (%.0f per CPU s), gateway %.0f conn/s (%.0f per CPU s)\n",
        r + 1, p.per_second, p.per_cpu_second, g.per_second, g.per_cpu_second);
  }
  double p = Median(plain), g = Median(gateway);
  double pc = Median(plain_cpu), gc = Median(gateway_cpu);
  std::printf("(a) connections/s median: plain %.0f, gateway %.0f, ratio gateway/plain %.3f\n", p,
              g, g / p);
  std::printf("(a) connections per CPU second median: plain %.0f, gateway %.0f, ratio %.3f\n", pc,
              gc, gc / pc);

  std::vector<double> echo[3], echo_cpu[3];
  const Side sides[] = {Side::kBare, Side::kTcpConn, Side::kCounted};
  for (int r = 0; r < s.rounds; r++) {
    for (int k = 0; k < 3; k++) {
      int i = (r + k) % 3;
      Rate rate = EchoRound(sides[i], s);
      echo[i].push_back(rate.per_second);
      echo_cpu[i].push_back(rate.per_cpu_second);
    }
    std::printf("  round %d: bare %.0f, TcpConn %.0f, counted %.0f round trips/s\n", r + 1,
                echo[0].back(), echo[1].back(), echo[2].back());
  }
  double m[3], c[3];
  for (int i = 0; i < 3; i++) {
    m[i] = Median(echo[i]);
    c[i] = Median(echo_cpu[i]);
    std::printf("(b) 4 KiB echo, %s: %.0f round trips/s (%.2f us each), server CPU %.2f us each\n",
                SideName(sides[i]), m[i], 1e6 / m[i], 1e6 / c[i]);
  }
  std::printf(
      "(b) time per round trip, counted Conn / bare socket %.3f, counted Conn / TcpConn %.3f\n",
      m[0] / m[2], m[1] / m[2]);
  std::printf(
      "(b) server CPU per round trip, counted Conn / bare socket %.3f, counted Conn / TcpConn "
      "%.3f\n",
      c[0] / c[2], c[1] / c[2]);
  return 0;
}

}  // namespace
}  // namespace morra::entry

int main(int argc, char** argv) { return morra::entry::Main(argc, argv); }
