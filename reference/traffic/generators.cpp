/*
 * Holds what the generators share: the choice of one by traffic kind, and the paced reconnect of a
 * lost TCP connection.
 */
#include "traffic/generators.h"

#include "traffic/wire.h"

namespace nwtraffic {

Generator::Redialed Generator::Redial(int& fd, std::int64_t& retryNs, std::int64_t now,
                                      const GeneratorSettings& settings, std::size_t phase,
                                      ThreadRecorder& recorder) const {
  if (now < retryNs) return Redialed::kNotYet;
  std::string error;
  fd = ConnectTcp(settings.target, 1000, &error);
  if (fd >= 0) return Redialed::kOpened;
  // The attempt may have waited out its whole timeout.
  const std::int64_t failedNs = MonotonicNs();
  recorder.Error(phase, AtUs(failedNs), "connect: " + error);
  // Microseconds to nanoseconds: a retryUs of 100,000 sets the next try 100 ms after the failure.
  // Counting from `now` instead would let a connect that took its whole 1000 ms use up the pause.
  retryNs = failedNs + settings.retryUs * 1000;
  return Redialed::kFailed;
}

std::unique_ptr<Generator> MakeGenerator(const GeneratorSettings& settings) {
  switch (settings.kind) {
    case TrafficKind::kTcpRr:
      return MakeTcpRr(settings);
    case TrafficKind::kTcpBulk:
      return MakeTcpBulk(settings);
    case TrafficKind::kUdp:
      return MakeUdp(settings);
    case TrafficKind::kHttp:
      return MakeHttp(settings);
    case TrafficKind::kNone:
      break;
  }
  return nullptr;
}

}  // namespace nwtraffic
