// The host's channel: the control and service ends (SOCK_SEQPACKET
// descriptors on Linux, message-mode pipes on Windows; see
// channel_protocol.h and os/packet_channel.h). Ready with the bound ports, stop, open/accept,
// and each message parsed, applied and acknowledged with its status and
// reply. The program ends on a stop, on the end of its host (with
// -monitor_parent), and whenever both channels have closed.
//
// An answer that the host's full channel cannot take yet waits, and the
// service channel is not read until it has gone: a host that stops reading
// its acks stops the program reading its messages, and no ack is lost.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/message_applier.h"
#include "emulator/engine.h"
#include "emulator/options.h"
#include "emulator/os/packet_channel.h"

namespace nwemu {

class HostChannel {
 public:
  HostChannel(asio::io_context& io, MessageApplier& controller, const Options& options,
              std::function<void()> end);
  ~HostChannel();

  // Whether the options' descriptors can carry the channel: two different
  // open SOCK_SEQPACKET sockets. False with a one-line reason.
  static bool Check(const Options& options, std::string* error);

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
  void OnMessage(std::string_view message);
  void CheckBothClosed();
  // Sends an answer on the service channel, or keeps it for when the
  // channel has room.
  void Answer(const char* data, std::size_t size);
  // Sends the kept answer; false while the channel is still full.
  bool Flush();

  MessageApplier& m_applier;
  const Options& m_options;
  std::function<void()> m_end;
  os::PacketChannel m_control;
  os::PacketChannel m_service;
  bool m_controlOpen = true;
  bool m_serviceOpen = true;
  bool m_ended = false;
  std::uint64_t m_messages = 0;
  std::unique_ptr<char[]> m_packet;  // one packet in
  std::string m_unsent;              // an answer waiting for room
};

}  // namespace nwemu
