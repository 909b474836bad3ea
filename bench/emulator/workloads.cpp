/*
 * Drives the client side of the benchmark: request and reply exchanges over TCP, bulk writes over
 * TCP and a paced UDP stream, and turns the bulk arrivals into rate figures. Each run does its
 * network work on threads of its own, which enter the target's namespace and end with the run, so
 * the caller's namespace does not change. In the TCP runs a gate holds all connections back until
 * each is ready, and only then is the real end time set. Failures come back as text in the result,
 * and the times rest on client and upstream reading the same clock.
 */
#include "workloads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench_stats.h"

namespace nwbench {

// setns moves only the calling thread, so this belongs on a thread that ends with the run. A
// negative descriptor means staying where the thread is; on failure errno is left for the caller's
// message.
bool EnterNetns(int netns) { return netns < 0 || ::setns(netns, CLONE_NEWNET) == 0; }

namespace {

std::int64_t SecondsToNs(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

// Lets every client thread begin at once, after all have connected.
class StartGate {
 public:
  // The parties are the connections plus the coordinating thread: 4 connections make 5.
  explicit StartGate(int parties) : m_waiting(parties) {}
  // Each party has to arrive exactly once, even one that failed to connect, or the others wait for
  // ever. The gate does not close again after it has opened.
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (--m_waiting == 0) m_open.notify_all();
    m_open.wait(lock, [this] { return m_waiting <= 0; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_open;
  int m_waiting;
};

}  // namespace

// Each connection has one request under way at a time and records into its own RrResult, merged
// under the mutex at the end, so no lock is taken between measurements.
RrResult RunRequestResponse(const Target& target, const RrOptions& options) {
  RrResult result;
  std::mutex mutex;
  StartGate gate(options.connections + 1);
  std::atomic<std::int64_t> deadline{0};
  // ServeEcho hangs up on a size outside these bounds.
  const std::size_t size = std::clamp(options.size, kEchoHeaderSize, kEchoMaxSize);
  std::vector<std::thread> threads;
  for (int c = 0; c < options.connections; ++c) {
    threads.emplace_back([&] {
      RrResult mine;
      std::vector<unsigned char> message(size, 0x5a);
      Fd fd;
      if (!EnterNetns(target.netns))
        mine.failure = std::string("setns: ") + std::strerror(errno);
      else if (fd = ConnectTcp(target.address, target.port); !fd.Valid())
        mine.failure = std::string("connect: ") + std::strerror(errno);
      // A path that stops answering fails the case instead of holding the run.
      const timeval patience{10, 0};
      if (fd.Valid()) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      bool ok = mine.failure.empty();
      auto exchange = [&](std::uint32_t sequence, bool record) {
        EchoHeader header;
        header.size = static_cast<std::uint32_t>(size);
        header.sequence = sequence;
        header.clientSend = MonotonicNs();
        std::memcpy(message.data(), &header, kEchoHeaderSize);
        if (!WriteFull(fd.Get(), message.data(), size) || !ReadFull(fd.Get(), message.data(), size)) {
          // A receive that runs into the timeout set above reports EAGAIN, which tells a silent
          // path from a closed connection.
          mine.failure = errno == EAGAIN ? "no reply within 10 s" : "connection closed during a request";
          return false;
        }
        const std::int64_t now = MonotonicNs();
        std::memcpy(&header, message.data(), kEchoHeaderSize);
        if (header.sequence != sequence) {
          mine.failure = "reply out of order";
          return false;
        }
        if (record) {
          // Up runs from before the request's first byte is written until the upstream has all of
          // it, down from the upstream's reply stamp until the whole reply is in; the upstream's
          // own handling falls in neither.
          const std::int64_t up = header.upstreamReceive - header.clientSend;
          const std::int64_t down = now - header.upstreamSend;
          // With 10,000,000 ns expected, a way of 10,200,000 records 200,000. One of 9,900,000
          // records 0, adds one to early and offers -100,000 as earliestNs, so that arrivals ahead
          // of the configured delay stay visible although the histogram is unsigned.
          const auto excess = [&](std::int64_t oneWay) {
            const std::int64_t beyond = oneWay - options.expectedOneWayNs;
            if (beyond < 0) {
              ++mine.early;
              mine.earliestNs = std::min(mine.earliestNs, beyond);
            }
            return static_cast<std::uint64_t>(std::max<std::int64_t>(0, beyond));
          };
          mine.rttNs.Record(static_cast<std::uint64_t>(now - header.clientSend));
          mine.upNs.Record(excess(up));
          mine.downNs.Record(excess(down));
          // These samples are the full one-way time in microseconds, without the expected delay
          // taken off.
          if (options.keepUpSamples) mine.upUs.push_back(static_cast<double>(up) / 1e3);
        }
        return true;
      };
      std::uint32_t sequence = 0;
      // Warm-up exchanges go unrecorded and before the gate, so connection start-up stays out of
      // the figures.
      for (int i = 0; ok && i < options.warmup; ++i) ok = exchange(sequence++, false);
      // Reached after a failure too, since the gate counts this thread.
      gate.ArriveAndWait();
      // The deadline is looked at between exchanges only: one begun just before it is still
      // finished and recorded.
      while (ok && MonotonicNs() < deadline.load()) {
        ok = exchange(sequence++, true);
        if (options.pauseNs > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(options.pauseNs));
      }
      std::lock_guard<std::mutex> lock(mutex);
      result.rttNs.Merge(mine.rttNs);
      result.upNs.Merge(mine.upNs);
      result.downNs.Merge(mine.downNs);
      result.early += mine.early;
      result.earliestNs = std::min(result.earliestNs, mine.earliestNs);
      result.upUs.insert(result.upUs.end(), mine.upUs.begin(), mine.upUs.end());
      // Keeps the first failure to be merged. What a failed connection had measured until then is
      // merged all the same.
      if (result.failure.empty()) result.failure = mine.failure;
    });
  }
  // The deadline is set before the gate opens, so no thread reads it unset.
  deadline = MonotonicNs() + SecondsToNs(options.seconds) + SecondsToNs(60);
  gate.ArriveAndWait();
  // Replaces the provisional deadline, which lies 60 s further out so that a thread let through
  // the gate before this store does not stop at once. The measured time thus starts when all are
  // ready.
  deadline = MonotonicNs() + SecondsToNs(options.seconds);
  for (std::thread& thread : threads) thread.join();
  return result;
}

// Keeps every connection's send buffer filled until the end time while the sink's meter records
// what arrives. The meter must be the one the target's ServeSink writes to, or the arrivals stay
// empty.
BulkResult RunBulk(const Target& target, ByteMeter* meter, std::uint32_t phase, const BulkOptions& options) {
  BulkResult result;
  std::mutex mutex;
  StartGate gate(options.connections + 1);
  std::int64_t start = 0;
  std::atomic<std::int64_t> end{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < options.connections; ++c) {
    threads.emplace_back([&] {
      std::string failure;
      std::uint64_t sent = 0;
      Fd fd;
      if (!EnterNetns(target.netns))
        failure = std::string("setns: ") + std::strerror(errno);
      else if (fd = ConnectTcp(target.address, target.port); !fd.Valid())
        failure = std::string("connect: ") + std::strerror(errno);
      else if (!WriteFull(fd.Get(), &phase, sizeof phase))
        failure = std::string("send: ") + std::strerror(errno);
      // The phase number has been sent by now, so ServeSink can label the bytes that follow.
      gate.ArriveAndWait();
      std::vector<unsigned char> chunk(options.chunk, 0xa5);
      while (failure.empty()) {
        const std::int64_t now = MonotonicNs();
        const std::int64_t until = end.load();
        if (now >= until) break;
        // Never block past the end: a capped link holds the writer back.
        pollfd pfd{fd.Get(), POLLOUT, 0};
        // Whole milliseconds, at least 1 so that the last fraction does not spin, and at most 50
        // in the call below: 120 ms left waits 50, 7.4 ms waits 7, 0.4 ms waits 1.
        const int wait = static_cast<int>(std::max<std::int64_t>(1, (until - now) / 1'000'000));
        if (::poll(&pfd, 1, std::min(wait, 50)) <= 0) continue;
        // A partial send is fine, as the sink counts bytes and knows no message borders.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(fd.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::uint64_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) failure = std::string("send: ") + std::strerror(errno);
      }
      if (fd.Valid()) {
        // With a linger time of 0, close resets the connection and discards unsent data, so a slow
        // link's backlog does not run on into the next phase.
        const linger abort{1, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      std::lock_guard<std::mutex> lock(mutex);
      result.bytesSent += sent;
      if (result.failure.empty()) result.failure = failure;
    });
  }
  // Started before the gate opens so that the first bytes are counted. The buckets run from here,
  // not from sendStart; the 3 s leave room for connections that are still being set up.
  meter->Start(phase, MonotonicNs(), options.seconds + 3);
  start = MonotonicNs();
  end = start + SecondsToNs(options.seconds) + SecondsToNs(60);
  gate.ArriveAndWait();
  start = MonotonicNs();
  end = start + SecondsToNs(options.seconds);
  for (std::thread& thread : threads) thread.join();
  // What was still on its way when the writers stopped is not counted: the
  // figures cover the time the writers kept the path busy.
  result.arrivals = meter->Stop();
  result.sendStart = start;
  result.sendEnd = end;
  return result;
}

RateFigures SteadyRate(const BulkResult& bulk, double skipSeconds) {
  RateFigures figures;
  const ByteMeter::Snapshot& arrivals = bulk.arrivals;
  if (arrivals.firstArrival == 0) return figures;
  // Counts from the later of the first arrival and the opening of the gate, then leaves out the
  // ramp-up the caller wants skipped.
  const std::int64_t from = std::max(arrivals.firstArrival, bulk.sendStart) + SecondsToNs(skipSeconds);
  const std::int64_t to = bulk.sendEnd;
  if (to <= from) return figures;
  // The first bucket is rounded up and the last down, so only buckets wholly inside the span
  // count. From 1234 ms to 6229 ms after the meter's start gives buckets 124 to 621, 498 in all.
  const auto first = static_cast<std::size_t>((from - arrivals.start + ByteMeter::kBucketNs - 1) / ByteMeter::kBucketNs);
  const auto last = std::min(arrivals.buckets.size(),
                             static_cast<std::size_t>((to - arrivals.start) / ByteMeter::kBucketNs));
  if (last <= first) return figures;
  const std::vector<std::uint64_t> steady(arrivals.buckets.begin() + static_cast<std::ptrdiff_t>(first),
                                          arrivals.buckets.begin() + static_cast<std::ptrdiff_t>(last));
  std::uint64_t bytes = 0;
  for (const std::uint64_t b : steady) bytes += b;
  const double bucketSeconds = static_cast<double>(ByteMeter::kBucketNs) / 1e9;
  // For those 498 buckets, 62,250,000 bytes are 498,000,000 bits over 4.98 s, or 100 Mbit/s.
  figures.meanBitsPerSecond = static_cast<double>(bytes) * 8 / (bucketSeconds * static_cast<double>(steady.size()));
  std::size_t silent = 0;
  for (const std::uint64_t b : steady) {
    figures.largest10ms = std::max(figures.largest10ms, b);
    // Counts empty buckets in a row and falls back to 0 at the first byte, so three in succession
    // make a silence of 30 ms.
    silent = b == 0 ? silent + 1 : 0;
    figures.longestSilenceMs = std::max(figures.longestSilenceMs, static_cast<double>(silent) * bucketSeconds * 1e3);
  }
  nwmetrics::Histogram windows;
  for (const double rate : WindowRates(steady, bucketSeconds, 10)) windows.Record(static_cast<std::uint64_t>(rate));
  figures.windows = windows.Count();
  // The low percentile shows dips that the mean evens out.
  figures.p5WindowBitsPerSecond = static_cast<double>(windows.Percentile(0.05));
  return figures;
}

// The sender thread writes result without a lock; that works because the caller touches it again
// only after the join. A sender that fails early still leads to End, so the sink does not stay
// active.
UdpResult RunUdpStream(const Target& target, UdpSink* sink, std::uint32_t phase, const UdpOptions& options) {
  UdpResult result;
  sink->Begin(phase, options.count, options.keepSamples);
  std::thread sender([&] {
    if (!EnterNetns(target.netns)) {
      result.failure = std::string("setns: ") + std::strerror(errno);
      return;
    }
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.port);
    ::inet_pton(AF_INET, target.address.c_str(), &to.sin_addr);
    // Connecting a UDP socket sends nothing; it fixes the destination so that plain send can be
    // used.
    if (::connect(fd.Get(), static_cast<const sockaddr*>(static_cast<const void*>(&to)), sizeof to) != 0) {
      result.failure = std::string("connect: ") + std::strerror(errno);
      return;
    }
    std::vector<unsigned char> datagram(std::max(options.size, kDatagramHeaderSize), 0x3c);
    // Paced in small batches against an absolute clock, so a late wake-up is
    // made up for and the mean rate holds.
    constexpr std::uint32_t kBatch = 16;
    // At 20000 datagrams a second a batch is due every 800,000 ns, so number 32, the first of the
    // third batch, goes out 1,600,000 ns after start.
    const double batchNs = 1e9 * kBatch / options.perSecond;
    const std::int64_t start = MonotonicNs();
    for (std::uint32_t sequence = 0; sequence < options.count; ++sequence) {
      if (sequence % kBatch == 0) {
        const auto due = start + static_cast<std::int64_t>(batchNs * (sequence / kBatch));
        timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        // The time is absolute, so going back to sleep after a signal does not lengthen the wait,
        // and a moment already past returns at once.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
      }
      // Stamped after the wait and for each datagram, so pacing does not count as delay.
      DatagramHeader header{phase, sequence, MonotonicNs()};
      std::memcpy(datagram.data(), &header, kDatagramHeaderSize);
      // A failed send is not retried; its number is then missing at the sink.
      if (::send(fd.Get(), datagram.data(), datagram.size(), 0) > 0) ++result.sent;
    }
  });
  sender.join();
  // Datagrams still on their way when End is called are not counted as received, so the drain time
  // has to exceed the path's delay and queueing.
  std::this_thread::sleep_for(std::chrono::duration<double>(options.drainSeconds));
  result.receipt = sink->End();
  return result;
}

}  // namespace nwbench
