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
  // Ends the datagram loop and closes every port.
  void Close();

  struct Port;
  struct Batch;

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
};

// Whether `packet` is for the host address.
bool ForHost(const PacketInfo& packet);

}  // namespace nwemu
