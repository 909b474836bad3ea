// tcp-rr: each connection sends a request of `size` bytes to an echo and
// waits for as many bytes back; the round trip is from the first byte sent
// to the last byte received. Connections run side by side, each with one
// request in flight. A request long enough opens with a head the echo
// stamps with its receive time, which splits the round trip into its two
// ways.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "traffic/generators.h"
#include "traffic/wire.h"

namespace nwtraffic {
namespace {

// One loop sends, polls and receives for all the connections. A negative fd marks a closed
// connection waiting for its retry time; an open one holds its request until a full answer, an
// error or a timeout ends it. The request bytes and the receive buffer are shared, so progress is
// kept per Connection.
class TcpRr final : public Generator {
 public:
  explicit TcpRr(const GeneratorSettings& settings)
      : m_settings(settings),
        m_connections(static_cast<std::size_t>(std::max(settings.connections, 1))),
        m_request(std::max<std::uint64_t>(settings.size, 1), 'r'),
        m_scratch(std::max<std::size_t>(m_request.size(), 64 * 1024)) {
    m_originNs = settings.originNs;
  }
  ~TcpRr() override {
    for (Connection& c : m_connections) CloseSocket(c.fd);
  }

  // The connections outlive the call: a return at `untilNs` leaves requests in flight, and the
  // next call goes on with them, still booked to the phase they began in.
  void Run(std::int64_t untilNs, std::size_t phase, ThreadRecorder& recorder) override {
    std::vector<pollfd> polls;
    // polls[k] belongs to m_connections[owners[k]]: with connection 0 down and 1 and 2 up, owners
    // is {1, 2}.
    std::vector<std::size_t> owners;
    for (;;) {
      std::int64_t now = MonotonicNs();
      if (now >= untilNs) return;
      // Lowered below to the earliest retry time or request timeout, so the poll never sleeps past
      // one of these.
      std::int64_t wakeNs = untilNs;
      polls.clear();
      owners.clear();
      for (std::size_t i = 0; i < m_connections.size(); ++i) {
        Connection& c = m_connections[i];
        if (c.fd < 0) {
          const Redialed dialed = Redial(c.fd, c.retryNs, now, m_settings, phase, recorder);
          if (dialed != Redialed::kNotYet) now = MonotonicNs();
          if (dialed != Redialed::kOpened) {
            wakeNs = std::min(wakeNs, c.retryNs);
            continue;
          }
        }
        if (!c.inFlight) {
          c.inFlight = true;
          c.phase = phase;
          c.sent = c.received = 0;
          c.startNs = now;
          StampRequest(now);
          SendSome(c, phase, recorder);
          if (c.fd < 0) continue;
        }
        wakeNs = std::min(wakeNs, c.startNs + m_settings.timeoutUs * 1000);
        const auto events = static_cast<short>(POLLIN | (c.sent < m_request.size() ? POLLOUT : 0));
        polls.push_back({c.fd, events, 0});
        owners.push_back(i);
      }
      // Dialing and sending used up part of the wait, so it is taken from a fresh clock; a moment
      // already past gives 0.
      const std::int64_t waitNs = std::max<std::int64_t>(wakeNs - MonotonicNs(), 0);
      const int ready = PollFor(polls.data(), polls.size(), waitNs);
      if (ready < 0 && errno != EINTR) return;
      now = MonotonicNs();
      for (std::size_t k = 0; k < polls.size(); ++k) {
        Connection& c = m_connections[owners[k]];
        if (polls[k].revents & POLLOUT) SendSome(c, phase, recorder);
        // SendSome may just have closed the socket, hence the fd test. Hang-ups and errors also go
        // to recv, which takes the bytes still waiting and then gives the reason.
        if (c.fd >= 0 && (polls[k].revents & (POLLIN | POLLHUP | POLLERR))) ReceiveSome(c, recorder);
        if (c.fd >= 0 && c.inFlight && now - c.startNs > m_settings.timeoutUs * 1000) {
          Fail(c, c.phase, now, "no answer within " + std::to_string(m_settings.timeoutUs / 1000) + " ms", recorder);
        }
      }
    }
  }

 private:
  struct Connection {
    int fd = -1;
    bool inFlight = false;
    std::size_t phase = 0;
    std::uint64_t sent = 0, received = 0;
    std::int64_t startNs = 0, retryNs = 0;
    std::array<char, kStreamHeadBytes> answerHead{};
  };

  // Rewrites the head of the one request buffer just before a send; a request too short for it
  // goes out as plain filler and yields no one-way times.
  void StampRequest(std::int64_t now) {
    if (m_request.size() < kStreamHeadBytes) return;
    StreamHead head;
    head.magic = kStreamMagic;
    head.length = static_cast<std::uint32_t>(m_request.size());
    head.sentNs = now;
    std::memcpy(m_request.data(), &head, kStreamHeadBytes);
  }

  // The echo's stamp, once the whole answer is in.
  static void RecordWays(const Connection& c, std::int64_t now, PhaseStats& stats) {
    StreamHead head;
    // The stamp counts only if the echo filled it in and it carries this request's own start time,
    // as the buffer it was sent from is shared.
    if (!ReadStreamHead(c.answerHead.data(), c.answerHead.size(), &head) || head.echoedNs == 0 ||
        head.sentNs != c.startNs) {
      return;
    }
    // A negative difference between the clocks counts as 0. Sent at 5,000,000 ns, echoed at
    // 5,250,000 and back at 5,900,000 records 250 us up and 650 us down.
    stats.upUs.Record(static_cast<std::uint64_t>(std::max<std::int64_t>(head.echoedNs - head.sentNs, 0) / 1000));
    stats.downUs.Record(static_cast<std::uint64_t>(std::max<std::int64_t>(now - head.echoedNs, 0) / 1000));
  }

  // Drops the connection along with the request, since late bytes of the old answer would
  // otherwise be taken for the next one's.
  void Fail(Connection& c, std::size_t phase, std::int64_t now, const std::string& why, ThreadRecorder& recorder) {
    recorder.Error(phase, AtUs(now), why);
    CloseSocket(c.fd);
    c.inFlight = false;
    c.retryNs = now + m_settings.retryUs * 1000;
  }

  void SendSome(Connection& c, std::size_t phase, ThreadRecorder& recorder) {
    while (c.sent < m_request.size()) {
      const ssize_t n = ::send(c.fd, m_request.data() + c.sent, m_request.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::uint64_t>(n);
        continue;
      }
      // `sent` keeps the place, and Run asks for POLLOUT until the rest is out.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Fail(c, phase, MonotonicNs(), std::string("send: ") + std::strerror(errno), recorder);
      return;
    }
  }

  void ReceiveSome(Connection& c, ThreadRecorder& recorder) {
    for (;;) {
      const ssize_t n = ::recv(c.fd, m_scratch.data(), m_scratch.size(), 0);
      const std::int64_t now = MonotonicNs();
      if (n > 0) {
        if (c.received < kStreamHeadBytes) {
          // The head may come in pieces: after 10 bytes the next piece is copied to offset 10, and
          // no more of it than the head still lacks.
          const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), kStreamHeadBytes - c.received);
          std::memcpy(c.answerHead.data() + c.received, m_scratch.data(), take);
        }
        c.received += static_cast<std::uint64_t>(n);
        recorder.Bytes(c.phase, AtUs(now), static_cast<std::uint64_t>(n));
        // Answer bytes can arrive while the request is still going out, so the round trip ends
        // only when both are complete.
        if (c.received >= m_request.size() && c.sent >= m_request.size()) {
          recorder.Rtt(c.phase, AtUs(now), static_cast<std::uint64_t>((now - c.startNs) / 1000));
          RecordWays(c, now, recorder.Phase(c.phase));
          c.inFlight = false;
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Fail(c, c.phase, now, n == 0 ? "connection closed by the far end" : std::string("recv: ") + std::strerror(errno),
           recorder);
      return;
    }
  }

  GeneratorSettings m_settings;
  std::vector<Connection> m_connections;
  std::string m_request;
  std::vector<char> m_scratch;
};

}  // namespace

std::unique_ptr<Generator> MakeTcpRr(const GeneratorSettings& settings) { return std::make_unique<TcpRr>(settings); }

}  // namespace nwtraffic
