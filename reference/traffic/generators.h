// The traffic of one load thread. A generator runs for a slice of time and
// returns, keeping what is in flight, so that its thread can deliver the
// controller's messages between two slices; a request is booked to the phase
// it began in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "traffic/phases.h"
#include "traffic/sockets.h"
#include "traffic/upstream.h"

namespace nwtraffic {

struct GeneratorSettings {
  TrafficKind kind = TrafficKind::kTcpRr;
  Address target;                 // the thread's route, or the upstream itself
  std::uint64_t size = 64;        // request (tcp-rr) or datagram (udp) bytes
  int connections = 1;            // tcp-rr, tcp-bulk: connections of the thread
  double rate = 200;              // udp: datagrams per second
  std::string path = "/1k";       // http
  bool upload = false;            // tcp-bulk: client -> upstream
  std::int64_t originNs = 0;      // MonotonicNs() at the run's time 0
  std::int64_t timeoutUs = 10'000'000;  // a request unanswered this long is an error
  std::int64_t retryUs = 100'000;       // wait before connecting again after a failure
};

class Generator {
 public:
  virtual ~Generator() = default;
  // Runs traffic until MonotonicNs() reaches `untilNs`; new requests belong
  // to `phase`.
  virtual void Run(std::int64_t untilNs, std::size_t phase, ThreadRecorder& recorder) = 0;
  // Once the last phase is over: waits, sending nothing new, for what is in
  // flight to come back (udp), at most until `untilNs`.
  virtual void Drain(std::int64_t /*untilNs*/, ThreadRecorder& /*recorder*/) {}
  // From another thread, once the run is over: ends a request that still
  // blocks Run (http), which then returns without booking it.
  virtual void Abort() {}

 protected:
  std::int64_t AtUs(std::int64_t ns) const { return (ns - m_originNs) / 1000; }

  // A TCP generator's lost connection is made again no sooner than its
  // retry time, so that a failing upstream costs one error per retry pause,
  // not a busy loop. A failed attempt is booked to `phase` at the time it
  // gave up, and sets the next try.
  enum class Redialed { kNotYet, kFailed, kOpened };
  Redialed Redial(int& fd, std::int64_t& retryNs, std::int64_t now, const GeneratorSettings& settings,
                  std::size_t phase, ThreadRecorder& recorder) const;
  std::int64_t m_originNs = 0;
};

std::unique_ptr<Generator> MakeTcpRr(const GeneratorSettings& settings);
std::unique_ptr<Generator> MakeTcpBulk(const GeneratorSettings& settings);
std::unique_ptr<Generator> MakeUdp(const GeneratorSettings& settings);
std::unique_ptr<Generator> MakeHttp(const GeneratorSettings& settings);
// The one of settings.kind (null for kNone).
std::unique_ptr<Generator> MakeGenerator(const GeneratorSettings& settings);

}  // namespace nwtraffic
