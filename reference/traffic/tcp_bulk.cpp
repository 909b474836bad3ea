// tcp-bulk: a transfer in one direction for as long as the run lasts, over
// the thread's connections: reads from a source (download), or writes to a
// sink (upload). Goodput is what the client read, or what the sink's side
// acknowledged: the bytes an upload wrote would also count what its socket
// still holds, which over a slow link is seconds of the cap.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "traffic/generators.h"
#include "traffic/tcp_acked.h"
#include "traffic/wire.h"

namespace nwtraffic {
namespace {

constexpr int kSocketBuffer = 128 * 1024;

class TcpBulk final : public Generator {
 public:
  explicit TcpBulk(const GeneratorSettings& settings)
      : m_settings(settings),
        m_fds(static_cast<std::size_t>(std::max(settings.connections, 1)), -1),
        m_retryNs(m_fds.size(), 0),
        m_acked(m_fds.size(), 0),
        m_buffer(64 * 1024, 'b') {
    m_originNs = settings.originNs;
  }
  ~TcpBulk() override {
    for (int& fd : m_fds) CloseSocket(fd);
  }

  void Run(std::int64_t untilNs, std::size_t phase, ThreadRecorder& recorder) override {
    std::vector<pollfd> polls;
    std::vector<std::size_t> owners;
    for (;;) {
      std::int64_t now = MonotonicNs();
      if (now >= untilNs) return;
      std::int64_t wakeNs = untilNs;
      polls.clear();
      owners.clear();
      for (std::size_t i = 0; i < m_fds.size(); ++i) {
        if (m_fds[i] < 0) {
          if (Redial(m_fds[i], m_retryNs[i], now, m_settings, phase, recorder) != Redialed::kOpened) {
            wakeNs = std::min(wakeNs, m_retryNs[i]);
            continue;
          }
          // Loopback buffers grow to megabytes; what they hold when the
          // profile changes would arrive at the old profile's pace and be
          // counted to the new phase. A modest buffer keeps that small.
          const int bytes = kSocketBuffer;
          ::setsockopt(m_fds[i], SOL_SOCKET, m_settings.upload ? SO_SNDBUF : SO_RCVBUF, &bytes, sizeof bytes);
          m_acked[i] = 0;
        }
        polls.push_back({m_fds[i], static_cast<short>(m_settings.upload ? POLLOUT : POLLIN), 0});
        owners.push_back(i);
      }
      const std::int64_t waitNs = std::max<std::int64_t>(wakeNs - MonotonicNs(), 0);
      const int ready = PollFor(polls.data(), polls.size(), waitNs);
      if (ready < 0 && errno != EINTR) return;
      for (std::size_t k = 0; k < polls.size(); ++k) {
        if (polls[k].revents != 0) Transfer(owners[k], phase, recorder);
      }
    }
  }

 private:
  void Fail(std::size_t i, std::size_t phase, const std::string& why, ThreadRecorder& recorder) {
    const std::int64_t now = MonotonicNs();
    recorder.Error(phase, AtUs(now), why);
    CloseSocket(m_fds[i]);
    m_retryNs[i] = now + m_settings.retryUs * 1000;
  }

  void Transfer(std::size_t i, std::size_t phase, ThreadRecorder& recorder) {
    // One read or write per wake-up: connections take turns.
    const ssize_t n = m_settings.upload ? ::send(m_fds[i], m_buffer.data(), m_buffer.size(), MSG_NOSIGNAL)
                                        : ::recv(m_fds[i], m_buffer.data(), m_buffer.size(), 0);
    if (m_settings.upload && (n > 0 || (n < 0 && errno == EAGAIN))) {
      // A wake-up for room to write comes as acknowledgements free it.
      const std::int64_t acked = TcpBytesAcked(m_fds[i]);
      const std::uint64_t counted = acked < 0 ? static_cast<std::uint64_t>(std::max<ssize_t>(n, 0))
                                              : static_cast<std::uint64_t>(acked) - std::min(m_acked[i], static_cast<std::uint64_t>(acked));
      if (acked >= 0) m_acked[i] = std::max(m_acked[i], static_cast<std::uint64_t>(acked));
      if (counted > 0) recorder.Bytes(phase, AtUs(MonotonicNs()), counted);
      if (n > 0) return;
    } else if (n > 0) {
      recorder.Bytes(phase, AtUs(MonotonicNs()), static_cast<std::uint64_t>(n));
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    Fail(i, phase, n == 0 ? "connection closed by the far end" : std::string("transfer: ") + std::strerror(errno),
         recorder);
  }

  GeneratorSettings m_settings;
  std::vector<int> m_fds;
  std::vector<std::int64_t> m_retryNs;
  std::vector<std::uint64_t> m_acked;  // upload: what each connection's peer had acknowledged
  std::vector<char> m_buffer;
};

}  // namespace

std::unique_ptr<Generator> MakeTcpBulk(const GeneratorSettings& settings) {
  return std::make_unique<TcpBulk>(settings);
}

}  // namespace nwtraffic
