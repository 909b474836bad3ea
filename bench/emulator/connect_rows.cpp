// Rows for what a connection costs to set up and tear down: connections per
// second with one 64 B request each (the client connects, sends, reads the
// answer and the server's end, closes; the server answers and closes first,
// as an HTTP/1.0 server does), through the emulator beside direct loopback
// and haproxy in the same run, and the emulator's system calls per
// connection beside haproxy's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_context.h"
#include "syscall_count.h"

namespace nwbench {

namespace {

constexpr std::size_t kRequestSize = 64;
constexpr int kServerThreads = 16;
constexpr int kClients = 16;

void SetTimeout(int fd, int seconds) {
  const timeval patience{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
}

// One answer per connection: each thread accepts, reads the request, answers
// it and closes, so that no thread is started per connection and the
// upstream costs every arm the same.
class OneShotServer {
 public:
  OneShotServer() : m_listening(ListenTcp("127.0.0.1", &m_port)) {
    if (!m_listening.Valid()) return;
    // The threads share the listener: one that loses the race for a
    // connection finds nothing and polls again.
    ::fcntl(m_listening.Get(), F_SETFL, ::fcntl(m_listening.Get(), F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < kServerThreads; ++i) m_threads.emplace_back([this] { Serve(); });
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;
  ~OneShotServer() {
    m_stopping = true;
    for (std::thread& thread : m_threads) thread.join();
  }
  bool Valid() const { return m_listening.Valid(); }
  std::uint16_t Port() const { return m_port; }

 private:
  void Serve() {
    unsigned char request[kRequestSize];
    while (!m_stopping) {
      pollfd pfd{m_listening.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      // Accepted blocking (the listener's O_NONBLOCK is not inherited).
      Fd fd(::accept4(m_listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.Valid()) continue;
      SetNoDelay(fd.Get());
      SetTimeout(fd.Get(), 2);  // a client that stops answering costs a thread 2 s, not the run
      if (ReadFull(fd.Get(), request, sizeof request)) WriteFull(fd.Get(), request, sizeof request);
    }
  }

  std::uint16_t m_port = 0;
  Fd m_listening;
  std::atomic<bool> m_stopping{false};
  std::vector<std::thread> m_threads;
};

struct ConnectResult {
  std::uint64_t connections = 0;  // cycles completed
  nwmetrics::Histogram cycleNs;   // connect to the server's end read
  double seconds = 0;
  std::string failure;
};

// `clients` threads, each connecting, sending 64 B, reading the answer and
// the end, closing, again and again for `seconds`.
ConnectResult RunConnectPerRequest(const Target& target, int clients, double seconds) {
  ConnectResult result;
  std::mutex mutex;
  const std::int64_t start = MonotonicNs();
  const std::int64_t deadline = start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      ConnectResult mine;
      unsigned char message[kRequestSize];
      std::memset(message, 0x5a, sizeof message);
      while (mine.failure.empty() && MonotonicNs() < deadline) {
        const std::int64_t began = MonotonicNs();
        Fd fd = ConnectTcp(target.address, target.port);
        if (!fd.Valid()) {
          mine.failure = std::string("connect: ") + std::strerror(errno);
          break;
        }
        SetTimeout(fd.Get(), 10);
        char end = 0;
        if (!WriteFull(fd.Get(), message, sizeof message) || !ReadFull(fd.Get(), message, sizeof message)) {
          mine.failure = errno == EAGAIN ? "no answer within 10 s" : "connection closed before the answer";
          break;
        }
        const ssize_t last = ::recv(fd.Get(), &end, 1, 0);
        if (last != 0) {
          mine.failure = last > 0 ? "bytes after the answer" : "no end after the answer within 10 s";
          break;
        }
        fd.Reset();
        mine.cycleNs.Record(static_cast<std::uint64_t>(MonotonicNs() - began));
        ++mine.connections;
      }
      std::lock_guard<std::mutex> lock(mutex);
      result.connections += mine.connections;
      result.cycleNs.Merge(mine.cycleNs);
      if (result.failure.empty()) result.failure = mine.failure;
    });
  }
  for (std::thread& thread : threads) thread.join();
  result.seconds = static_cast<double>(MonotonicNs() - start) / 1e9;
  return result;
}

double PerSecond(const ConnectResult& r) { return r.seconds > 0 ? static_cast<double>(r.connections) / r.seconds : 0; }

// The system calls of process `pid` (all its threads) while the case runs
// against `target`; false with `why` when nothing was counted.
bool TraceConnections(BenchContext* context, pid_t pid, const Target& target, const char* name,
                      SyscallSummary* summary, ConnectResult* result, std::string* why) {
  const std::string strace = FindStrace();
  if (strace.empty()) {
    *why = "no strace";
    return false;
  }
  const std::string out = context->tempDir + "/strace-connect-" + name + ".txt";
  const std::string log = context->tempDir + "/strace-connect-" + name + ".log";
  ChildProcess tracer;
  std::vector<std::string> argv = StraceSummaryArgs(strace, out);
  argv.insert(argv.end(), {"-p", std::to_string(pid)});
  if (!tracer.Start(argv, log, why)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // attached by then
  *result = RunConnectPerRequest(target, 4, 0.5);
  // Let the last connections' ends pass before strace detaches.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(tracer.Pid(), SIGINT);  // strace prints its summary when it detaches
  tracer.Wait();
  if (!result->failure.empty()) {
    *why = result->failure;
    return false;
  }
  if (result->connections == 0) {
    *why = "no connection completed";
    return false;
  }
  if (!ParseStraceSummary(ReadTextFile(out, 100000), summary)) {
    *why = "strace counted nothing: " + ReadTextFile(log, 200);
    return false;
  }
  return true;
}

}  // namespace

void MeasureConnections(BenchContext* context) {
  ResultTable& table = context->table;
  const int rounds = context->size.full ? 3 : 1;
  const double seconds = context->size.rrSeconds / rounds;
  table.Section(Format("Connection per request: connect, 64 B request and answer, the server closes, the client "
                       "closes; %d clients, %.1f s per arm in %d round(s), taking turns",
                       kClients, context->size.rrSeconds, rounds));
  const std::string rateFigure = Format("connections/s, 64 B each, %d clients", kClients);
  const std::string callsFigure = "system calls per connection (4 clients)";
  OneShotServer server;
  if (!server.Valid()) {
    table.NotMeasured(rateFigure, ">= haproxy's", "no upstream listener");
    return;
  }
  // Arms of their own, so that the other sections' routes and profiles are
  // untouched: an emulator with one route to this upstream, on the run's
  // loop count, and haproxy on as many threads.
  std::string error;
  const std::string script = context->tempDir + "/connect.usr";
  std::ofstream(script) << "route accept tcp listen 127.0.0.1:0 upstream 127.0.0.1:" << server.Port() << "\n";
  Emulator emulator;
  std::optional<Target> emulated;
  if (emulator.Start(context->emulatorProgram, script, {"--loops", std::to_string(context->loops)},
                     context->tempDir + "/connect-emulator.log", &error))
    emulated = Target{"127.0.0.1", emulator.RoutePort("accept"), -1};
  HaproxyRelay haproxy;
  std::string haproxyError;
  const bool haproxyUp = haproxy.Start(context->haproxyProgram, server.Port(), context->loops, context->tempDir,
                                       "haproxy-connect", &haproxyError);
  const Target direct = context->Direct(server.Port());
  const Target viaHaproxy = context->Direct(haproxy.Port());

  ConnectResult directResult, haproxyResult, emulatorResult;
  double emulatorCpuSeconds = 0;
  const auto add = [](ConnectResult* total, const ConnectResult& part) {
    total->connections += part.connections;
    total->cycleNs.Merge(part.cycleNs);
    total->seconds += part.seconds;
    if (total->failure.empty()) total->failure = part.failure;
  };
  for (int round = 0; round < rounds; ++round) {
    add(&directResult, RunConnectPerRequest(direct, kClients, seconds));
    if (haproxyUp) add(&haproxyResult, RunConnectPerRequest(viaHaproxy, kClients, seconds));
    if (emulated) {
      const CpuMeter cpu(emulator.Process().Pid());
      add(&emulatorResult, RunConnectPerRequest(*emulated, kClients, seconds));
      emulatorCpuSeconds += cpu.Seconds();
    }
  }
  const auto describe = [](const char* name, const ConnectResult& r) {
    if (!r.failure.empty()) return Format("%s failed: %s", name, r.failure.c_str());
    return Format("%s %.0f/s, p50 %s", name, PerSecond(r), Micros(static_cast<double>(r.cycleNs.Percentile(0.5))).c_str());
  };
  if (!emulated || !emulatorResult.failure.empty()) {
    table.NotMeasured(rateFigure, ">= haproxy's", emulated ? emulatorResult.failure : error);
  } else {
    std::string measured = Format("%.0f/s (%s; %s; %s; emulator %.1f us CPU per connection)", PerSecond(emulatorResult),
                                  describe("emulator", emulatorResult).c_str(), describe("direct", directResult).c_str(),
                                  haproxyUp ? describe("haproxy", haproxyResult).c_str()
                                            : ("haproxy skipped: " + haproxyError).c_str(),
                                  emulatorResult.connections == 0
                                      ? 0.0
                                      : emulatorCpuSeconds * 1e6 / static_cast<double>(emulatorResult.connections));
    if (haproxyUp && haproxyResult.failure.empty() && PerSecond(haproxyResult) > 0)
      table.AtLeast(rateFigure, measured, PerSecond(emulatorResult) / PerSecond(haproxyResult), 1.0, ">= haproxy's",
                    "");
    else
      table.Info(rateFigure, measured, "printed (no haproxy to compare with)");
  }

  if (!emulated) {
    table.Info(callsFigure, "-", "skipped: " + error);
    return;
  }
  SyscallSummary mine;
  ConnectResult traced;
  if (!TraceConnections(context, emulator.Process().Pid(), *emulated, "emulator", &mine, &traced, &error)) {
    table.Info(callsFigure, "-", "skipped: " + error);
    return;
  }
  const double per = static_cast<double>(traced.connections);
  const double calls = static_cast<double>(mine.total) / per;
  std::string measured = Format("%.1f (%s; %llu connections under strace", calls, mine.Top(8, per).c_str(),
                                static_cast<unsigned long long>(traced.connections));
  double theirs = 0;
  if (haproxyUp) {
    SyscallSummary summary;
    ConnectResult theirTrace;
    std::string why;
    if (TraceConnections(context, haproxy.Process().Pid(), viaHaproxy, "haproxy", &summary, &theirTrace, &why)) {
      const double theirPer = static_cast<double>(theirTrace.connections);
      theirs = static_cast<double>(summary.total) / theirPer;
      measured += Format("; haproxy %.1f: %s", theirs, summary.Top(8, theirPer).c_str());
    } else {
      measured += "; haproxy not counted: " + why;
    }
  }
  measured += ")";
  if (theirs > 0)
    table.AtMost(callsFigure, measured, calls, theirs, "<= haproxy's", "");
  else
    table.Info(callsFigure, measured, "printed (where a connection's time goes)");
}

}  // namespace nwbench
