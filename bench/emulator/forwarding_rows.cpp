// UDP forwarding: the highest datagram rate each arm carries with none lost,
// found by stepping the rate up until the first loss. Direct loopback shows
// what the sender and the sink manage on their own, so a relay's figure at
// that ceiling says "at least", not "exactly".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_context.h"
#include "loopback.h"

namespace nwbench {
namespace {

// Steps a quarter apart, so a ratio between two arms is read to about 25 %.
constexpr double kRates[] = {10e3,  12.5e3, 16e3,  20e3,  25e3,  32e3,  40e3,  50e3,  64e3,  80e3,  100e3,
                             125e3, 160e3,  200e3, 250e3, 320e3, 400e3, 500e3, 640e3, 800e3, 1000e3};
constexpr double kStepSeconds = 0.25;
constexpr std::size_t kSize = 64;
// Datagrams per sendmmsg: enough that the sender outruns every relay here.
constexpr unsigned kBatch = 32;

struct Step {
  double planned = 0;   // datagrams per second asked for
  double achieved = 0;  // what the sender really kept up
  std::uint64_t lost = 0;
  std::string failure;
};

// Sends one step's numbered datagrams from `fd` (connected to the arm) at
// `perSecond`, in batches against an absolute clock, and counts what reached
// the sink.
Step SendStep(int fd, UdpSink* sink, std::uint32_t phase, double perSecond) {
  Step step;
  step.planned = perSecond;
  const auto count = static_cast<std::uint32_t>(perSecond * kStepSeconds);
  sink->Begin(phase, count, false);
  std::vector<unsigned char> datagrams(kBatch * kSize, 0x3c);
  iovec vectors[kBatch];
  mmsghdr messages[kBatch];
  const double batchNs = 1e9 * kBatch / perSecond;
  const std::int64_t start = MonotonicNs();
  std::uint64_t sent = 0;
  for (std::uint32_t sequence = 0; sequence < count && step.failure.empty();) {
    const auto due = start + static_cast<std::int64_t>(batchNs * (sequence / kBatch));
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const unsigned n = std::min<std::uint32_t>(kBatch, count - sequence);
    const std::int64_t now = MonotonicNs();
    for (unsigned i = 0; i < n; ++i) {
      const DatagramHeader header{phase, sequence + i, now};
      std::memcpy(datagrams.data() + i * kSize, &header, kDatagramHeaderSize);
      vectors[i] = {datagrams.data() + i * kSize, kSize};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    unsigned done = 0;
    while (done < n) {
      const int k = ::sendmmsg(fd, messages + done, n - done, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        step.failure = std::string("sendmmsg: ") + std::strerror(errno);
        break;
      }
      done += static_cast<unsigned>(k);
    }
    sent += done;
    sequence += n;
  }
  const double elapsed = static_cast<double>(MonotonicNs() - start) / 1e9;
  step.achieved = elapsed > 0 ? static_cast<double>(sent) / elapsed : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const UdpReceipt receipt = sink->End();
  step.lost = receipt.count - std::min<std::uint64_t>(receipt.count, receipt.received);
  return step;
}

struct Ceiling {
  double clean = 0;         // the highest rate with none lost
  Step firstLoss;           // the step that lost (planned 0: none did)
  bool senderBound = false; // the sender fell behind before any loss
  std::string failure;
};

Ceiling FindCeiling(const Target& target, BenchContext* context) {
  Ceiling ceiling;
  if (target.netns >= 0) {
    ceiling.failure = "the forwarding rows run on the host's own loopback only";
    return ceiling;
  }
  // One socket for every step: socat's UDP-LISTEN serves the first peer it
  // hears from, and the emulator keeps the flow it made.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  ::inet_pton(AF_INET, target.address.c_str(), &to.sin_addr);
  if (!fd.Valid() ||
      ::connect(fd.Get(), static_cast<const sockaddr*>(static_cast<const void*>(&to)), sizeof to) != 0) {
    ceiling.failure = std::string("connect: ") + std::strerror(errno);
    return ceiling;
  }
  for (const double rate : kRates) {
    const Step step = SendStep(fd.Get(), context->udp.get(), context->nextPhase++, rate);
    if (!step.failure.empty()) {
      ceiling.failure = step.failure;
      break;
    }
    if (step.lost > 0) {
      ceiling.firstLoss = step;
      break;
    }
    if (step.achieved < 0.9 * step.planned) {
      ceiling.senderBound = true;
      ceiling.clean = step.achieved;
      break;
    }
    ceiling.clean = rate;
  }
  return ceiling;
}

std::string Describe(const Ceiling& c) {
  if (!c.failure.empty()) return c.failure;
  std::string text = Format("clean to %.0f k/s", c.clean / 1e3);
  if (c.firstLoss.planned > 0)
    text += Format("; at %.0f k/s lost %llu of %.0f", c.firstLoss.planned / 1e3,
                   static_cast<unsigned long long>(c.firstLoss.lost), c.firstLoss.planned * kStepSeconds);
  else if (c.senderBound)
    text += " (the sender's own limit: no loss seen)";
  else
    text += " (no loss at the highest step)";
  return text;
}

}  // namespace

void MeasureUdpForwarding(BenchContext* context) {
  ResultTable& table = context->table;
  table.Section(Format("UDP forwarding, %zu B datagrams from one sender, stepped %.0f k/s to %.0f k/s, %.2f s a step: "
                       "the highest rate with none lost",
                       kSize, kRates[0] / 1e3, kRates[std::size(kRates) - 1] / 1e3, kStepSeconds));
  const Ceiling direct = FindCeiling(context->Direct(context->udp->Port()), context);
  table.Info("direct loopback", Describe(direct), "the sender's and sink's own ceiling");

  Ceiling socat;
  SocatRelay relay;
  std::string socatError;
  if (relay.StartUdp(context->socatProgram, context->udp->Port(), context->tempDir + "/socat-udp.log", &socatError))
    socat = FindCeiling(context->Direct(relay.Port()), context);
  else
    socat.failure = socatError;
  table.Info("socat, UDP4-LISTEN to UDP4", Describe(socat), "the baseline");

  std::string error;
  const std::optional<Target> emulated = context->EmulatorRoute("dgram", &error);
  if (!emulated || !context->Use("empty", &error)) {
    table.NotMeasured("emulator, empty profile", ">= 2x socat's", error);
    return;
  }
  const Ceiling emulator = FindCeiling(*emulated, context);
  if (!emulator.failure.empty() || !socat.failure.empty() || socat.clean <= 0) {
    table.NotMeasured("emulator, empty profile", ">= 2x socat's",
                      !emulator.failure.empty() ? emulator.failure : "no socat figure: " + Describe(socat));
    return;
  }
  const double goal = 2 * socat.clean;
  // At the direct arm's ceiling the emulator carried all that could be
  // measured here; a higher step would only measure the sender and the sink.
  const bool atCeiling = emulator.firstLoss.planned == 0 && direct.failure.empty() && emulator.clean >= direct.clean;
  table.AtLeast("emulator, empty profile",
                Describe(emulator) + Format(" = %.2fx socat%s", emulator.clean / socat.clean,
                                            atCeiling ? ", as high as direct loopback went" : ""),
                emulator.clean / 1e3, goal / 1e3, ">= 2x socat's", " k/s");
  table.Note("UDP forwarding: one step's loss anywhere on the path counts, the sink's own included; direct "
             "loopback's row shows where that limit lies");
}

}  // namespace nwbench
