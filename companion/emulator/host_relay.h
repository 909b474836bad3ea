// The outside's loopback as the command's network sees it, at the host
// address: when the packet path carries the first TCP SYN or UDP datagram
// for a port of the host address, a socket for that port is opened in the
// outer network (where the host address is local) if something on the
// outside's loopback serves the port; connections and datagrams it gets
// are relayed to the loopback unimpaired (the impairments are all on the
// packet path). A port that nothing serves gets no socket, so the outer
// kernel refuses the connection as a real host would.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "emulator/packet.h"

namespace nwemu {

class Sandbox;

// Whether a socket of the machine's own network listens (TCP) or is bound
// (UDP) on `port` of a loopback or wildcard address, as `table` (the text of
// /proc/net/tcp, tcp6, udp or udp6) shows; `v6` says which table it is.
bool TableServesPort(const std::string& table, bool v6, bool tcp, std::uint16_t port);

class HostRelay {
 public:
  HostRelay(asio::io_context& io, Sandbox& sandbox);
  ~HostRelay();
  HostRelay(const HostRelay&) = delete;
  HostRelay& operator=(const HostRelay&) = delete;

  // Called for each packet the command's side sends, before it is shaped
  // (on the packet path's loop, which the TCP ports share).
  void Prepare(const PacketInfo& packet);
  // Called for each packet of the command's written to the outer network
  // (or queued to be). Whether it is the second TCP segment with data since
  // its connection's last read, for a connection the relay has accepted:
  // then, once it is written, ReadDue reads that connection now, before
  // the link writes the next one. The outer kernel acknowledges every
  // second segment when the first was read before the second came, and
  // otherwise (its window would shrink) leaves the ACK to the next read;
  // read only between the link's turns, a burst that left the link in one
  // turn would be acknowledged once. Read after every second segment, its
  // ACK goes out at the read, right after the second, as from a receiver
  // that keeps up.
  bool Delivered(const PacketInfo& packet);
  void ReadDue();
  // Ends the datagram loop and closes every port.
  void Close();

  struct Port;
  struct Batch;
  class Splice;
  // A relayed TCP connection: the command's address and port, the host
  // address's port.
  struct ConnectionKey {
    int version = 0;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    std::uint16_t hostPort = 0;
    auto operator<=>(const ConnectionKey&) const = default;
  };
  using Connections = std::map<ConnectionKey, std::weak_ptr<Splice>>;

 private:
  // The UDP ports' loop, on a thread of its own from the first UDP port
  // on: a flood of datagrams costs the outside as much as the link again
  // (read, then sent on to the loopback), which on the link's thread
  // would halve what the link can carry. TCP stays on the link's loop,
  // where its round trips wake one thread instead of two.
  asio::io_context& DatagramLoop();

  asio::io_context& m_io;
  Sandbox& m_sandbox;
  std::unique_ptr<asio::io_context> m_datagramIo;  // made with the first UDP port
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_datagramWork;
  std::thread m_datagramThread;
  std::unique_ptr<Batch> m_batch;  // for the UDP ports, which the datagram loop serves one at a time
  std::map<std::uint32_t, std::shared_ptr<Port>> m_ports;  // (tcp, version, port)
  std::shared_ptr<Connections> m_connections;  // the TCP connections accepted, shared with their ports
  std::shared_ptr<Splice> m_due;                // the connection Delivered found due for a read
};

// Whether `packet` is for the host address.
bool ForHost(const PacketInfo& packet);

}  // namespace nwemu
