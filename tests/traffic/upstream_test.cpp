// The own upstream on several event loops: every kind of traffic served, the
// tcp echo's receive stamp, the loops' CPU time as a known load shows it,
// datagrams lost in its own sockets counted, and the HTTP server's
// kept-alive connections and listen backlog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "traffic/generators.h"
#include "traffic/http_request.h"
#include "traffic/upstream.h"
#include "traffic/wire.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kMs = 1'000'000;

// Runs one generator against the upstream and returns what it recorded, all under phase 0. The
// port follows from kind and upload, so a caller sets both first; target and originNs are filled
// in here, on a copy. Drain gets up to 200 ms more on the same recorder for what is still on its
// way at the deadline.
ThreadRecorder RunFor(const Upstream& upstream, GeneratorSettings settings, std::int64_t ms) {
  settings.target = {"127.0.0.1", upstream.PortFor(settings.kind, settings.upload)};
  settings.originNs = MonotonicNs();
  ThreadRecorder recorder(1);
  auto generator = MakeGenerator(settings);
  generator->Run(MonotonicNs() + ms * kMs, 0, recorder);
  generator->Drain(MonotonicNs() + 200 * kMs, recorder);
  return recorder;
}

// Connects to a loopback port and hands the descriptor to the caller, who closes it; -1 means the
// connect failed. With SOCK_DGRAM, connect only fixes the peer, so plain send() works. The 5 s
// receive timeout turns a server that never answers into a failed recv instead of a hung test.
int ConnectTo(std::uint16_t port, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The default follows the cores a thread may run on, up to 16: a run of
// many load threads gets a loop per core of a 15-core machine, not 8.
TEST(UpstreamLoops, TheDefaultIsOneLoopPerUsableCoreUpToSixteen) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The usable cores need not be numbered from 0 without gaps, as in a container given cores 4 to
  // 7, so their numbers are collected and the cases pick from these.
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  struct Case {
    int cores, loops;
  };
  int tried = 0;
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{12, 12}, Case{16, 16}, Case{20, 16}}) {
    // A machine with fewer cores cannot show this case; the one-core case runs anywhere, which the
    // last check relies on.
    if (c.cores > static_cast<int>(cpus.size())) continue;
    ++tried;
    int loops = 0;
    // On a thread of its own, whose affinity alone is narrowed.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int i = 0; i < c.cores; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &some);
      // A refused affinity leaves loops at 0, which matches no case and so fails instead of
      // passing unnoticed.
      if (::sched_setaffinity(0, sizeof some, &some) == 0) loops = DefaultUpstreamLoops();
    }).join();
    EXPECT_EQ(loops, c.loops) << c.cores << " cores";
  }
  EXPECT_GE(tried, 1);
}

TEST(UpstreamLoops, SeveralLoopsServeEveryKindAndShareTheLoad) {
  UpstreamSettings settings;
  settings.loops = 4;
  // A known cost per echoed request, so that a loop that served shows it.
  settings.serviceCpuNs = 100'000;
  Upstream upstream;
  ASSERT_TRUE(upstream.Start(settings)) << upstream.Error();
  EXPECT_EQ(upstream.Loops(), 4);
  // The loops' CPU times are running totals, so the load's share is the difference between two
  // readings.
  const std::vector<std::int64_t> before = upstream.LoopCpuNs();
  ASSERT_EQ(before.size(), 4u);

  GeneratorSettings rr;
  rr.kind = TrafficKind::kTcpRr;
  rr.size = 3000;
  rr.connections = 32;
  const PhaseStats rrStats = RunFor(upstream, rr, 400).Phases()[0];
  EXPECT_EQ(rrStats.errors, 0u) << rrStats.errorReason;
  EXPECT_GE(rrStats.requests, 64u);
  EXPECT_GE(rrStats.bytes, rrStats.requests * 3000);
  // Each of the 32 connections may end with one answer partly received: its bytes count, its
  // request does not. The surplus therefore stays below 32 * 3000 bytes.
  EXPECT_LT(rrStats.bytes, (rrStats.requests + 32) * 3000);
  // Exactly one per generator connection, so no request opened a new one.
  EXPECT_EQ(upstream.StreamConnections(), 32u);
  // The kernel spreads 32 connections over the four loops' listeners; each
  // request cost its loop 0.1 ms of CPU, and the loops' sum holds them all.
  const std::vector<std::int64_t> after = upstream.LoopCpuNs();
  ASSERT_EQ(after.size(), 4u);
  std::int64_t total = 0;
  int serving = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    total += after[i] - before[i];
    // Three requests' worth, 0.3 ms, separates a loop that served from one that merely woke up.
    if (after[i] - before[i] >= 3 * settings.serviceCpuNs) ++serving;
  }
  // A lower bound only, since reading and writing cost CPU too: 64 requests have to show at least
  // 6.4 ms.
  EXPECT_GE(total, static_cast<std::int64_t>(rrStats.requests) * settings.serviceCpuNs);
  // Two and not four, because the kernel's choice of listener is not even and may leave a loop
  // with few connections or none.
  EXPECT_GE(serving, 2);

  GeneratorSettings udp;
  udp.kind = TrafficKind::kUdp;
  udp.rate = 500;
  udp.size = 200;
  udp.connections = 8;
  const PhaseStats udpStats = RunFor(upstream, udp, 300).Phases()[0];
  EXPECT_GT(udpStats.datagramsSent, 50u);
  // Every datagram has to come back; the check before it keeps this equality from holding on an
  // idle run.
  EXPECT_EQ(udpStats.datagramsReceived, udpStats.datagramsSent);
  EXPECT_EQ(upstream.DatagramsDropped(), 0u);

  // The two directions use separate ports, which RunFor picks from upload.
  for (bool upload : {false, true}) {
    GeneratorSettings bulk;
    bulk.kind = TrafficKind::kTcpBulk;
    bulk.upload = upload;
    bulk.connections = 4;
    const PhaseStats bulkStats = RunFor(upstream, bulk, 200).Phases()[0];
    EXPECT_EQ(bulkStats.errors, 0u) << bulkStats.errorReason;
    EXPECT_GT(bulkStats.bytes, 1'000'000u);
  }

  GeneratorSettings http;
  http.kind = TrafficKind::kHttp;
  http.path = "/bytes/70001";
  const PhaseStats httpStats = RunFor(upstream, http, 200).Phases()[0];
  EXPECT_EQ(httpStats.errors, 0u) << httpStats.errorReason;
  ASSERT_GT(httpStats.requests, 5u);
  // Exact, unlike the echo's range above: only body bytes of complete answers count, so 6 requests
  // are 420,006 bytes.
  EXPECT_EQ(httpStats.bytes, httpStats.requests * 70001);
  EXPECT_EQ(upstream.HttpAnswers(), httpStats.requests);
}

TEST(UpstreamLoops, TheTcpEchoStampsItsReceiptSoTheWaitInTheUpstreamIsOnTheWayUp) {
  UpstreamSettings settings;
  settings.loops = 1;
  settings.serviceCpuNs = 2 * kMs;  // spent before the stamp, as a queue would be
  Upstream upstream;
  ASSERT_TRUE(upstream.Start(settings)) << upstream.Error();
  for (std::uint64_t size : {24u, 64u, 100'000u}) {
    SCOPED_TRACE(size);
    GeneratorSettings rr;
    rr.kind = TrafficKind::kTcpRr;
    rr.size = size;
    // CPU time, not wall time: a starved loop takes longer, never less.
    const PhaseStats stats = RunFor(upstream, rr, 400).Phases()[0];
    EXPECT_EQ(stats.errors, 0u) << stats.errorReason;
    ASSERT_GE(stats.requests, 3u);
    // Each finished request gives one sample each way, so a request that came back without its
    // stamp would show as a gap.
    EXPECT_EQ(stats.upUs.Count(), stats.requests);
    EXPECT_EQ(stats.downUs.Count(), stats.requests);
    // The 2 ms are burnt before the stamp, so they have to appear on the way up. Stamping at the
    // time of sending the answer or on arrival in the socket would move or hide them.
    EXPECT_GE(stats.upUs.Percentile(0.5), 2000u);
    // The way up is part of the round trip and both ends read one machine's clock, so it cannot be
    // longer; 1 us is left for rounding.
    EXPECT_LE(stats.upUs.Max(), stats.rttUs.Max() + 1);
  }
  // A request too short for a head is echoed untouched, without a stamp.
  GeneratorSettings tiny;
  tiny.kind = TrafficKind::kTcpRr;
  tiny.size = 10;
  const PhaseStats stats = RunFor(upstream, tiny, 200).Phases()[0];
  EXPECT_EQ(stats.errors, 0u) << stats.errorReason;
  EXPECT_GE(stats.requests, 3u);
  // No stamp means no one-way sample at all, not a sample of 0.
  EXPECT_EQ(stats.upUs.Count(), 0u);
}

TEST(UpstreamLoops, DatagramsLostInTheEchosOwnSocketAreCounted) {
  UpstreamSettings settings;
  settings.loops = 1;
  // At 0.2 ms each, the 40,000 datagrams are 8 s of work for the one loop, while the sender only
  // copies them.
  settings.serviceCpuNs = 200'000;  // far slower than the burst below
  Upstream upstream;
  ASSERT_TRUE(upstream.Start(settings)) << upstream.Error();
  const int fd = ConnectTo(upstream.Ports().udpEcho, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  std::vector<char> datagram(1400, 'u');
  DatagramHead head;
  head.magic = kDatagramMagic;
  // 40,000 datagrams of 1400 B are 56 MB.
  constexpr int kSent = 40'000;  // more than 32 MB of buffer holds
  for (int i = 0; i < kSent; ++i) {
    head.sequence = static_cast<std::uint64_t>(i);
    WriteHead(head, datagram.data());
    // Over loopback, send succeeds even when the receiver's buffer is full, so the sender sees no
    // loss and only the echo's side can count it.
    ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  // The count arrives with the next datagram read after the losses.
  for (int i = 0; i < 100 && upstream.DatagramsDropped() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(upstream.DatagramsDropped(), 0u);
  // Not equal, as the loop may still be working through its buffer; a sum above kSent would mean a
  // datagram counted twice.
  EXPECT_LE(upstream.DatagramsDropped() + upstream.DatagramsEchoed(), static_cast<std::uint64_t>(kSent));
  ::close(fd);
}

// Reads one answer; its status, or -1 when the connection ended first.
int ReadAnswer(int fd, std::string* pending, bool* closeAfter) {
  for (;;) {
    // What is already in pending is looked at before any recv. Several pipelined answers can
    // arrive in one read, and waiting for more bytes then would run into the timeout.
    const std::size_t end = pending->find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = pending->substr(0, end);
      const std::size_t at = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; an answer without the header counts as having no
      // body.
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (pending->size() >= end + 4 + length) {
        *closeAfter = head.find("Connection: close") != std::string::npos;
        // Removes this answer alone. Bytes of the next one stay for the next call, so pending has
        // to be kept for as long as the connection.
        pending->erase(0, end + 4 + length);
        // The status follows the nine characters of "HTTP/1.1 ".
        return std::stoi(head.substr(9, 3));
      }
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Covers the server's close (0) as well as an error or the 5 s timeout (-1).
    if (n <= 0) return -1;
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(UpstreamHttp, OneConnectionCarriesManyRequestsOneAfterAnotherAndPipelined) {
  Upstream upstream;
  ASSERT_TRUE(upstream.Start({})) << upstream.Error();
  const int fd = ConnectTo(upstream.Ports().http);
  ASSERT_GE(fd, 0);
  // The lower-case name and the capital in the value check that the server ignores case in both.
  const std::string get = "GET /1k HTTP/1.1\r\nHost: x\r\nconnection: Keep-Alive\r\n\r\n";
  std::string pending;
  bool closeAfter = false;
  for (int i = 0; i < 50; ++i) {
    // MSG_NOSIGNAL makes a send on a connection the server has closed return an error; SIGPIPE
    // would end the whole test program.
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    ASSERT_EQ(ReadAnswer(fd, &pending, &closeAfter), 200) << "request " << i;
    ASSERT_FALSE(closeAfter);
  }
  // The middle request has a 3-byte body the server must skip, or the third would start with
  // "abcGET" and be refused.
  std::string three = get + "GET /bytes/5 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get;
  ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadAnswer(fd, &pending, &closeAfter), 200) << "pipelined " << i;
  EXPECT_TRUE(pending.empty());
  const std::string last = "GET /nothing HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, last.data(), last.size(), MSG_NOSIGNAL), static_cast<ssize_t>(last.size()));
  // An unknown path does not clear keepAlive in the parsed head (see /2k below), so ending the
  // connection after a 404 is the server's own decision.
  EXPECT_EQ(ReadAnswer(fd, &pending, &closeAfter), 404);
  EXPECT_TRUE(closeAfter);
  char byte;
  // 0 is an orderly close; the timeout would give -1.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // and the server closed
  ::close(fd);
  // 50 one by one, 3 pipelined and the 404, which counts as an answer too.
  EXPECT_EQ(upstream.HttpAnswers(), 54u);
}

TEST(UpstreamHttp, ListensWithTheSystemsFullBacklog) {
  int allowed = SOMAXCONN;
  // If the file cannot be opened the extraction leaves allowed alone, so SOMAXCONN stays as the
  // fallback.
  std::ifstream("/proc/sys/net/core/somaxconn") >> allowed;
  Upstream upstream;
  ASSERT_TRUE(upstream.Start({})) << upstream.Error();
  // The kernel silently cuts a listen backlog to somaxconn, so the smaller of the two is all a
  // server can get.
  EXPECT_GE(upstream.HttpBacklog(), std::min(allowed, SOMAXCONN));
}

// Heads are passed without the closing blank line. Sizes are decimal (1k is 1000 bytes) and a
// query is ignored. HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless
// told to keep it.
TEST(UpstreamHttp, RequestHeadsParse) {
  struct Case {
    const char* head;
    int status;
    // body is what the answer will carry; skip is the request's own body, to be read past before
    // the next head. A refused POST still reports its 9 bytes, so the connection stays usable.
    std::uint64_t body, skip;
    // False for every 400: once a head cannot be understood, where the next request starts is
    // unknown. A 404 or 405 leaves that clear and does not change it.
    bool keepAlive;
  } cases[] = {
      {"GET /1k HTTP/1.1\r\nHost: a", 200, 1000, 0, true},
      {"GET /64k?x=1 HTTP/1.1", 200, 64000, 0, true},
      {"GET /1m HTTP/1.1\r\nConnection: close", 200, 1000000, 0, false},
      {"GET /bytes/0 HTTP/1.0", 200, 0, 0, false},
      {"GET /bytes/77 HTTP/1.0\r\nconnection:keep-alive", 200, 77, 0, true},
      {"GET /bytes/12x HTTP/1.1", 404, 0, 0, true},
      {"GET /bytes/ HTTP/1.1", 404, 0, 0, true},
      {"GET /2k HTTP/1.1", 404, 0, 0, true},
      {"POST /1k HTTP/1.1\r\nContent-Length: 9", 405, 0, 9, true},
      {"GET /1k HTTP/1.1\r\nContent-Length: 9z", 400, 0, 0, false},
      {"GET /1k HTTP/1.1\r\nTransfer-Encoding: chunked", 400, 0, 0, false},
      {"GET /1k HTTP/2", 400, 0, 0, false},
      {"GET/1k", 400, 0, 0, false},
      {"GET /1k HTTP/1.1\r\nno colon", 400, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const HttpRequest request = ParseHttpRequest(c.head);
    EXPECT_EQ(request.status, c.status);
    EXPECT_EQ(request.bodyBytes, c.body);
    EXPECT_EQ(request.skipBytes, c.skip);
    EXPECT_EQ(request.keepAlive, c.keepAlive);
  }
}

}  // namespace
}  // namespace nwtraffic
