/*
 * Picks the generator for the traffic kind in the settings and gives the caller ownership; kNone
 * yields null, which the caller must check for.
 */
#include "generators.h"

namespace nwtraffic {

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
