// udp: numbered datagrams at a steady rate to a stamping echo. The echo
// writes its receive time into each datagram, so one-way delay each way is a
// difference of two monotonic readings of this machine. Loss, duplicates and
// reordering are found from the sequence numbers, in a window of the latest
// ones (memory stays fixed however long the run).
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <vector>

#include "traffic/generators.h"
#include "traffic/wire.h"

namespace nwtraffic {
namespace {

class Udp final : public Generator {
 public:
  explicit Udp(const GeneratorSettings& settings)
      : m_settings(settings),
        m_intervalNs(static_cast<std::int64_t>(1e9 / std::max(settings.rate, 0.001))),
        m_datagram(std::clamp<std::uint64_t>(settings.size, kDatagramHeadBytes, 65000), '\0'),
        m_scratch(65536) {
    m_originNs = settings.originNs;
  }
  ~Udp() override { CloseSocket(m_fd); }

  void Run(std::int64_t untilNs, std::size_t phase, ThreadRecorder& recorder) override {
    Loop(untilNs, phase, true, recorder);
  }
  void Drain(std::int64_t untilNs, ThreadRecorder& recorder) override { Loop(untilNs, 0, false, recorder); }

 private:
  static constexpr std::size_t kWindow = 8192;

  void Loop(std::int64_t untilNs, std::size_t phase, bool sending, ThreadRecorder& recorder) {
    for (;;) {
      std::int64_t now = MonotonicNs();
      if (now >= untilNs) return;
      if (m_fd < 0 && sending) {
        if (now < m_retryNs) {
          Sleep(std::min(untilNs, m_retryNs) - now);
          continue;
        }
        std::string error;
        m_fd = ConnectUdp(m_settings.target, &error);
        if (m_fd < 0) {
          recorder.Error(phase, AtUs(now), "udp: " + error);
          m_retryNs = now + m_settings.retryUs * 1000;
          continue;
        }
        if (m_nextSendNs == 0) m_nextSendNs = now;
      }
      if (m_fd < 0) return;
      if (sending && now >= m_nextSendNs) {
        Send(phase, now, recorder);
        // Behind by more than a second (a stalled thread): do not burst to catch up.
        m_nextSendNs = std::max(m_nextSendNs + m_intervalNs, now - 1'000'000'000);
        continue;
      }
      const std::int64_t wakeNs = sending ? std::min(untilNs, m_nextSendNs) : untilNs;
      pollfd wait{m_fd, POLLIN, 0};
      const std::int64_t waitNs = std::max<std::int64_t>(wakeNs - now, 0);
      const int ready = PollFor(&wait, 1, waitNs);
      if (ready > 0) Receive(recorder);
    }
  }

  static void Sleep(std::int64_t ns) {
    if (ns > 0) PollFor(nullptr, 0, ns);
  }

  void Send(std::size_t phase, std::int64_t now, ThreadRecorder& recorder) {
    DatagramHead head;
    head.magic = kDatagramMagic;
    head.phase = static_cast<std::uint32_t>(phase);
    head.sequence = m_nextSequence;
    head.sentNs = now;
    WriteHead(head, m_datagram.data());
    const ssize_t n = ::send(m_fd, m_datagram.data(), m_datagram.size(), 0);
    if (n < 0) {
      // Loopback refuses with ECONNREFUSED once the far end sent an ICMP
      // unreachable; the datagram is gone either way.
      if (errno != EAGAIN && errno != EINTR) recorder.Error(phase, AtUs(now), std::string("udp send: ") + std::strerror(errno));
      return;
    }
    ++m_nextSequence;
    ++recorder.Phase(phase).datagramsSent;
  }

  void Receive(ThreadRecorder& recorder) {
    for (;;) {
      const ssize_t n = ::recv(m_fd, m_scratch.data(), m_scratch.size(), 0);
      if (n < 0) return;  // EAGAIN, or an ICMP error for an earlier datagram
      const std::int64_t now = MonotonicNs();
      DatagramHead head;
      if (!ReadHead(m_scratch.data(), static_cast<std::size_t>(n), &head) || head.sequence >= m_nextSequence) continue;
      PhaseStats& stats = recorder.Phase(head.phase);
      if (!Mark(head.sequence, stats)) continue;
      ++stats.datagramsReceived;
      recorder.Rtt(head.phase, AtUs(now), static_cast<std::uint64_t>(std::max<std::int64_t>(now - head.sentNs, 0) / 1000));
      recorder.Bytes(head.phase, AtUs(now), static_cast<std::uint64_t>(n));
      if (head.echoedNs != 0) {
        stats.upUs.Record(static_cast<std::uint64_t>(std::max<std::int64_t>(head.echoedNs - head.sentNs, 0) / 1000));
        stats.downUs.Record(static_cast<std::uint64_t>(std::max<std::int64_t>(now - head.echoedNs, 0) / 1000));
      }
    }
  }

  // Books `sequence` as seen: false for a duplicate (or one too old to tell).
  bool Mark(std::uint64_t sequence, PhaseStats& stats) {
    if (!m_anySeen || sequence > m_highest) {
      const std::uint64_t from = m_anySeen ? m_highest + 1 : 0;
      if (sequence - from >= kWindow) {
        m_seen.reset();
      } else {
        for (std::uint64_t s = from; s < sequence; ++s) m_seen.reset(s % kWindow);
      }
      m_seen.set(sequence % kWindow);
      m_highest = sequence;
      m_anySeen = true;
      return true;
    }
    if (m_highest - sequence >= kWindow) {
      ++stats.reordered;  // so late the window forgot it: counted, not told from a duplicate
      return true;
    }
    if (m_seen.test(sequence % kWindow)) {
      ++stats.duplicates;
      return false;
    }
    m_seen.set(sequence % kWindow);
    ++stats.reordered;
    return true;
  }

  GeneratorSettings m_settings;
  std::int64_t m_intervalNs;
  std::string m_datagram;
  std::vector<char> m_scratch;
  int m_fd = -1;
  std::int64_t m_retryNs = 0, m_nextSendNs = 0;
  std::uint64_t m_nextSequence = 0, m_highest = 0;
  bool m_anySeen = false;
  std::bitset<kWindow> m_seen;
};

}  // namespace

std::unique_ptr<Generator> MakeUdp(const GeneratorSettings& settings) { return std::make_unique<Udp>(settings); }

}  // namespace nwtraffic
