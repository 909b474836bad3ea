// The host's channel: the control and service ends (SOCK_SEQPACKET
// descriptors on Linux, message-mode pipes on Windows; see
// channel_protocol.h and os/packet_channel.h). Ready with the bound ports, stop, open/accept,
// and each message parsed, applied and acknowledged with its status and
// reply. The program ends on a stop, on the end of its host (with
// -monitor_parent), and whenever both channels have closed.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "controller.h"
#include "engine.h"
#include "options.h"
#include "os/packet_channel.h"

namespace nwemu {

class HostChannel {
 public:
  HostChannel(asio::io_context& io, Controller& controller, const Options& options,
              std::function<void()> end);
  ~HostChannel();

  // Sends the ready packet (unless the host asked for -nw_never_ready) and
  // starts serving. False if the host is gone already.
  bool Start(const std::vector<BoundRoute>& routes);

 private:
  using Got = os::PacketChannel::Got;
  Got Receive(os::PacketChannel& channel, std::size_t* size);
  // Calls `on` once `channel` has something to read, while it is open.
  void Wait(os::PacketChannel& channel, bool open, void (HostChannel::*on)());
  void OnControl();
  void OnService();
  void OnMessage(std::size_t size);
  void CheckBothClosed();
  bool Send(os::PacketChannel& channel, const void* data, std::size_t size);

  Controller& m_controller;
  const Options& m_options;
  std::function<void()> m_end;
  os::PacketChannel m_control;
  os::PacketChannel m_service;
  bool m_controlOpen = true;
  bool m_serviceOpen = true;
  bool m_ended = false;
  std::uint64_t m_messages = 0;
  std::unique_ptr<char[]> m_packet;  // one packet in, then one ack out
};

}  // namespace nwemu
