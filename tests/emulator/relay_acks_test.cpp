// How the far end of the command form's TCP acknowledges an upload: the
// host relay's socket in the outer network is the receiver, and a receiver
// that reads what arrives as it comes is acknowledged by Linux every second
// segment. A relay that read only between the link's turns left a burst
// unread until its last segment, and the burst got one ACK. Counted by the
// uploader's own network (its TCP's segments sent and received), so no
// timing is involved; the bounds are wide.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

// A server on the test's loopback that reads each connection to its end,
// as fast as it comes, then closes it.
class SinkServer {
 public:
  SinkServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 8) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~SinkServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  std::uint16_t Port() const { return m_port; }

 private:
  void Run() {
    while (!m_stop) {
      pollfd waiting{m_fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) continue;
      const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::vector<char> buffer(256 * 1024);
      for (;;) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 50) != 1) {
          if (m_stop) break;
          continue;
        }
        if (::read(connection, buffer.data(), buffer.size()) <= 0) break;
      }
      ::close(connection);
    }
  }

  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::string Emulate(const std::string& profile, const std::vector<std::string>& command, std::string* errors) {
  const std::string script = "seed 3\nprofile p\n" + profile + "end\nstart p\n";
  const std::string path = WriteTempFile("relay_acks.usr", script);
  std::vector<std::string> args{"--script", path, "--"};
  args.insert(args.end(), command.begin(), command.end());
  Emulator emulator;
  if (!emulator.Start(args, false)) return "";
  ::close(emulator.input);
  emulator.input = -1;
  std::string output;
  for (std::string line = emulator.ReadLine(60'000); !line.empty(); line = emulator.ReadLine(60'000))
    output += line + "\n";
  *errors = emulator.ReadErrors(10'000);
  emulator.Wait(30'000);
  return output;
}

TEST(HostRelayAcks, AnUploadToTheHostIsAcknowledgedEverySecondSegment) {
  {
    std::string errors;
    Emulate("", {"/bin/true"}, &errors);
    if (errors.find("forbids") != std::string::npos || errors.find("/dev/net/tun") != std::string::npos ||
        errors.find("namespace") != std::string::npos)
      GTEST_SKIP() << "this machine forbids the command form: " << errors;
  }
  SinkServer sink;
  ASSERT_NE(sink.Port(), 0);
  // Unimpaired, the link lets each batch it reads go at once; delayed, the
  // departures due together leave in one turn. Either way the relay's
  // socket gets bursts of one connection's segments.
  for (const char* profile : {"", "  delay 5ms\n"}) {
    std::string errors;
    const std::string output = Emulate(profile, {NETWARP_PACKET_PROBE_PATH, "upload", "10.0.2.2",
                                             std::to_string(sink.Port()), std::to_string(16 << 20)},
                                   &errors);
    long sent = 0, acked = 0;
    ASSERT_EQ(std::sscanf(output.c_str(), "uploaded %ld %ld", &sent, &acked), 2) << profile << output << errors;
    // 16 MiB is some 11,600 segments of 1448 bytes at least.
    ASSERT_GT(sent, 11'000) << profile;
    const double perSegment = static_cast<double>(acked) / static_cast<double>(sent);
    // Every second segment is 0.5 (window updates and the quick ACKs of a
    // young connection add some); one ACK a burst was 0.04 unimpaired and
    // 0.36 delayed. An ACK for every segment throughout would be a receiver
    // that never delays one, which no upload's far end is.
    EXPECT_GT(perSegment, 0.4) << profile << "acked " << acked << " of " << sent;
    EXPECT_LT(perSegment, 0.9) << profile << "acked " << acked << " of " << sent;
  }
}

}  // namespace
}  // namespace nwemu::testing
