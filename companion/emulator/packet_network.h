// The packet network for a host's load thread: when the host asks for it at
// launch (NETWARP_PACKET_FD names a Unix socket it passed), the emulator
// makes its emulated network without a command and answers that socket's
// requests with sockets of the impaired network, passed back with
// SCM_RIGHTS, so that the load thread's own TCP and UDP meet the profile.
// The request protocol is in companion/channel/socket_requests.h.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <memory>
#include <string>

#include "emulator/host_relay.h"
#include "emulator/packet_path.h"
#include "emulator/sandbox.h"

namespace nwemu {

class Engine;

// The descriptor the host named in the environment (taken out of it, so that
// nothing started later sees it), -1 when it named none. A value that is not
// an open descriptor is an error.
bool TakePacketNetworkFd(int* fd, std::string* error);

class PacketNetwork {
 public:
  // Takes `requestFd`.
  PacketNetwork(asio::io_context& io, Engine& engine, int requestFd);
  ~PacketNetwork();
  PacketNetwork(const PacketNetwork&) = delete;
  PacketNetwork& operator=(const PacketNetwork&) = delete;

  // Makes the network and starts the path and the requests; false with a
  // one-line `error` (nothing left behind then).
  bool Start(std::string* error);
  void Close();
  // The holder ended while the emulator ran: the load thread's sockets are
  // gone, and the run is a failure.
  bool Lost() const { return m_lost; }

 private:
  void Await();
  void Answer();

  asio::io_context& m_io;
  Engine& m_engine;
  Sandbox m_sandbox;
  std::unique_ptr<HostRelay> m_relay;
  std::unique_ptr<PacketPath> m_path;
  asio::posix::stream_descriptor m_requests;
  asio::posix::stream_descriptor m_holder;
  bool m_lost = false;
};

}  // namespace nwemu
