#include "emulator/host_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "emulator/clock.h"
#include "emulator/sandbox.h"

namespace nwemu {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Outward flows per UDP port; beyond it the least recently used one goes.
constexpr std::size_t kMaxUdpFlows = 1024;
constexpr std::size_t kRelayBuffer = 64 * 1024;

std::string ReadProcFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

bool LoopbackOrAny(const std::string& hex, bool v6) {
  if (hex.size() != (v6 ? 32u : 8u)) return false;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
    std::memcpy(bytes.data() + word * 4, &value, 4);  // printed in the machine's own order
  }
  if (!v6) return bytes[0] == 127 || (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0;
  static const std::array<std::uint8_t, 16> any{}, loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
  return bytes == any || bytes == loopback || mapped;
}

class Splice : public std::enable_shared_from_this<Splice> {
 public:
  Splice(tcp::socket inner, asio::io_context& io) : m_inner(std::move(inner)), m_outer(io) {}

  void Start(const tcp::endpoint& target) {
    m_outer.async_connect(target, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec) {
        // The service went away: the command's connection is reset, as a
        // refused one would be.
        asio::error_code ignored;
        self->m_inner.set_option(asio::socket_base::linger(true, 0), ignored);
        self->Close();
        return;
      }
      asio::error_code ignored;
      self->m_outer.set_option(tcp::no_delay(true), ignored);
      self->m_inner.set_option(tcp::no_delay(true), ignored);
      self->Pump(self->m_inner, self->m_outer, self->m_up);
      self->Pump(self->m_outer, self->m_inner, self->m_down);
    });
  }

 private:
  using Buffer = std::array<char, kRelayBuffer>;

  void Pump(tcp::socket& from, tcp::socket& to, Buffer& buffer) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                   const asio::error_code& ec, std::size_t n) {
      if (ec == asio::error::eof) {
        asio::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        if (++self->m_ended == 2) self->Close();
        return;
      }
      if (ec) return self->Close();
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [self, &from, &to, &buffer](const asio::error_code& written, std::size_t) {
                          if (written) return self->Close();
                          self->Pump(from, to, buffer);
                        });
    });
  }

  void Close() {
    asio::error_code ignored;
    m_inner.close(ignored);
    m_outer.close(ignored);
  }

  tcp::socket m_inner;
  tcp::socket m_outer;
  Buffer m_up{};
  Buffer m_down{};
  int m_ended = 0;
};

}  // namespace

bool TableServesPort(const std::string& table, bool v6, bool tcp, std::uint16_t port) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != (tcp ? "0A" : "07")) continue;
    try {
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (LoopbackOrAny(local.substr(0, colon), v6)) return true;
    } catch (const std::exception&) {
      continue;  // a line of another layout: not ours to judge
    }
  }
  return false;
}

bool ForHost(const PacketInfo& packet) {
  static const auto host = [] {
    std::array<std::array<std::uint8_t, 16>, 2> both{};
    ::inet_pton(AF_INET, kHostAddress4, both[0].data());
    ::inet_pton(AF_INET6, kHostAddress6, both[1].data());
    return both;
  }();
  return packet.version == 4 ? packet.destination == host[0] : packet.destination == host[1];
}

// Datagrams read and written many to a system call. The packet path hands
// the outer network up to a wake-up's worth of packets at once (64 a
// device), so a relay that took one datagram a turn would fall behind by
// as many and overflow its socket; it drains what is waiting instead, a
// batch a call, with room for the largest datagram in every slot (pages
// only a large datagram touches stay unmapped).
struct HostRelay::Batch {
  static constexpr unsigned kSlots = 64;
  // Batches a wake-up reads before the loop's other work gets a turn:
  // more than a wake-up of the packet path writes.
  static constexpr int kRounds = 8;

  Batch() : data(new char[kSlots * kRelayBuffer]) {
    for (unsigned i = 0; i < kSlots; ++i) {
      vectors[i] = {data.get() + i * kRelayBuffer, kRelayBuffer};
    }
  }

  // Reads up to kSlots datagrams; `names` asks for their senders. The
  // number read, 0 when none waits.
  int Receive(int fd, bool names) {
    for (unsigned i = 0; i < kSlots; ++i) {
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (names) {
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      }
    }
    int n;
    do n = ::recvmmsg(fd, messages, kSlots, MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
  }

  // Sends datagrams [first, last) of the batch on `fd`, to `to` (null on a
  // connected socket). What the socket refuses is dropped, as a full
  // queue on the way out would.
  void Send(int fd, int first, int last, const sockaddr* to, socklen_t toLength) {
    mmsghdr out[kSlots];
    iovec parts[kSlots];
    int count = 0;
    for (int i = first; i < last; ++i, ++count) {
      parts[count] = {vectors[i].iov_base, messages[i].msg_len};
      out[count] = {};
      out[count].msg_hdr.msg_iov = &parts[count];
      out[count].msg_hdr.msg_iovlen = 1;
      out[count].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      out[count].msg_hdr.msg_namelen = to == nullptr ? 0 : toLength;
    }
    for (int at = 0; at < count;) {
      const int n = ::sendmmsg(fd, out + at, static_cast<unsigned>(count - at), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      at += n > 0 ? n : 1;  // skip the one refused
    }
  }

  udp::endpoint Sender(int i) const {
    udp::endpoint from;
    std::memcpy(from.data(), &senders[i], std::min<std::size_t>(messages[i].msg_hdr.msg_namelen, from.capacity()));
    return from;
  }

  std::unique_ptr<char[]> data;
  iovec vectors[kSlots];
  mmsghdr messages[kSlots];
  sockaddr_storage senders[kSlots];
};

namespace {

// Room for the bursts between two of the relay's turns.
constexpr int kRelaySocketBuffer = 4 << 20;

void GrowBuffers(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRelaySocketBuffer, sizeof kRelaySocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kRelaySocketBuffer, sizeof kRelaySocketBuffer);
}

}  // namespace

struct HostRelay::Port {
  struct Outward {
    explicit Outward(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    Nanos lastActive = 0;
  };

  // `context` is the loop the port's sockets run on.
  Port(asio::io_context& context, Batch& b) : io(context), batch(b), acceptor(context), socket(context) {}

  void Accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket inner) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<Splice>(std::move(inner), io)->Start(tcp::endpoint(target, port));
      Accept();
    });
  }

  void Receive() {
    socket.async_wait(udp::socket::wait_read, [this](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted || !socket.is_open()) return;
      if (!ec) Relay(Batch::kRounds);
      Receive();
    });
  }

  // Relays what waits, up to `rounds` batches.
  void Relay(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      const int n = batch.Receive(socket.native_handle(), true);
      Forward(n);
      if (n < static_cast<int>(Batch::kSlots)) break;
    }
  }

  // Each run of datagrams from one sender goes out on its flow's socket.
  void Forward(int n) {
    for (int first = 0; first < n;) {
      const udp::endpoint sender = batch.Sender(first);
      int last = first + 1;
      while (last < n && batch.Sender(last) == sender) ++last;
      if (Outward* flow = Flow(sender)) batch.Send(flow->socket.native_handle(), first, last, nullptr, 0);
      first = last;
    }
  }

  Outward* Flow(const udp::endpoint& sender) {
    auto& flow = flows[sender];
    if (!flow) {
      if (flows.size() > kMaxUdpFlows) Evict();
      flow = std::make_shared<Outward>(io);
      asio::error_code ec;
      flow->socket.connect(udp::endpoint(target, port), ec);
      if (ec) {
        flows.erase(sender);
        return nullptr;
      }
      GrowBuffers(flow->socket.native_handle());
      Answer(flow, sender);
    }
    flow->lastActive = Now();
    return flow.get();
  }

  // The outside's answers go back from the host address to their sender.
  void Answer(const std::shared_ptr<Outward>& flow, udp::endpoint to) {
    flow->socket.async_wait(udp::socket::wait_read, [this, flow, to](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted || !flow->socket.is_open()) return;
      if (!ec) {
        flow->lastActive = Now();
        for (int round = 0; round < Batch::kRounds; ++round) {
          const int n = batch.Receive(flow->socket.native_handle(), false);
          batch.Send(socket.native_handle(), 0, n, static_cast<const sockaddr*>(to.data()),
                     static_cast<socklen_t>(to.size()));
          if (n < static_cast<int>(Batch::kSlots)) break;
        }
      }
      Answer(flow, to);
    });
  }

  void Evict() {
    auto oldest = flows.begin();
    for (auto it = flows.begin(); it != flows.end(); ++it)
      if (it->second && it->second->lastActive < oldest->second->lastActive) oldest = it;
    asio::error_code ignored;
    oldest->second->socket.close(ignored);
    flows.erase(oldest);
  }

  void Close() {
    asio::error_code ignored;
    // The last datagrams the packet path wrote are relayed still.
    if (socket.is_open()) Relay(1 << 20);
    acceptor.close(ignored);
    socket.close(ignored);
    for (auto& [from, flow] : flows) flow->socket.close(ignored);
    flows.clear();
  }

  asio::io_context& io;
  Batch& batch;
  tcp::acceptor acceptor;
  udp::socket socket;
  asio::ip::address target;
  std::uint16_t port = 0;
  std::map<udp::endpoint, std::shared_ptr<Outward>> flows;
};

HostRelay::HostRelay(asio::io_context& io, Sandbox& sandbox)
    : m_io(io), m_sandbox(sandbox), m_batch(std::make_unique<Batch>()) {}

HostRelay::~HostRelay() { Close(); }

asio::io_context& HostRelay::DatagramLoop() {
  if (!m_datagramIo) {
    m_datagramIo = std::make_unique<asio::io_context>(1);
    m_datagramWork.emplace(m_datagramIo->get_executor());
    m_datagramThread = std::thread([io = m_datagramIo.get()] { io->run(); });
  }
  return *m_datagramIo;
}

void HostRelay::Prepare(const PacketInfo& packet) {
  const bool tcp = packet.transport == Transport::kTcp;
  if (tcp ? !packet.OpensTcp() : packet.transport != Transport::kUdp) return;
  if (packet.destinationPort == 0 || !ForHost(packet)) return;
  const std::uint32_t key = (tcp ? 1u << 24 : 0u) | static_cast<std::uint32_t>(packet.version) << 16 |
                            packet.destinationPort;
  if (m_ports.count(key) != 0) return;
  const std::uint16_t port = packet.destinationPort;
  asio::ip::address target;
  if (TableServesPort(ReadProcFile(tcp ? "/proc/net/tcp" : "/proc/net/udp"), false, tcp, port)) {
    target = asio::ip::make_address_v4("127.0.0.1");
  } else if (TableServesPort(ReadProcFile(tcp ? "/proc/net/tcp6" : "/proc/net/udp6"), true, tcp, port)) {
    target = asio::ip::address_v6::loopback();
  } else {
    return;  // nothing serves it: the outer kernel answers as a real host would
  }
  const int fd = m_sandbox.OpenHostSocket(tcp, packet.version, port);
  if (fd < 0) return;
  auto entry = std::make_shared<Port>(tcp ? m_io : DatagramLoop(), *m_batch);
  entry->target = target;
  entry->port = port;
  asio::error_code ec;
  if (tcp) {
    entry->acceptor.assign(packet.version == 4 ? tcp::v4() : tcp::v6(), fd, ec);
    if (!ec) entry->Accept();
  } else {
    GrowBuffers(fd);
    entry->socket.assign(packet.version == 4 ? udp::v4() : udp::v6(), fd, ec);
    // From here on the port is the datagram loop's alone.
    if (!ec) asio::post(*m_datagramIo, [port = entry.get()] { port->Receive(); });
  }
  if (ec) {
    ::close(fd);
    return;
  }
  m_ports.emplace(key, std::move(entry));
}

void HostRelay::Close() {
  if (m_datagramThread.joinable()) {
    m_datagramWork.reset();
    m_datagramIo->stop();
    m_datagramThread.join();
  }
  for (auto& [key, port] : m_ports) port->Close();
}

}  // namespace nwemu
