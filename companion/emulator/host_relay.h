// The outside's loopback as the command's network sees it, at the host
// address: when the packet path carries the first TCP SYN or UDP datagram
// for a port of the host address, a socket for that port is opened in the
// outer network (where the host address is local) if something on the
// outside's loopback serves the port; connections and datagrams it gets
// are relayed to the loopback unimpaired (the impairments are all on the
// packet path). A port that nothing serves gets no socket, so the outer
// kernel refuses the connection as a real host would.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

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

  // Called for each packet the command's side sends, before it is shaped.
  void Prepare(const PacketInfo& packet);
  void Close();

  struct Port;

 private:
  asio::io_context& m_io;
  Sandbox& m_sandbox;
  std::map<std::uint32_t, std::shared_ptr<Port>> m_ports;  // (tcp, version, port)
};

// Whether `packet` is for the host address.
bool ForHost(const PacketInfo& packet);

}  // namespace nwemu
