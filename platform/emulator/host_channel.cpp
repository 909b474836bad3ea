/*
 * Serves the host's two channels on the event loop. Each has a one-shot wait; its handler reads
 * packets until none is left, then waits again. Both share one packet buffer, which works because
 * a packet is handled to its end before the next is read. Once m_ended is set no wait is renewed,
 * and the end callback runs a single time.
 */
#include "host_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel_protocol.h"
#include "os/process.h"

namespace nwemu {
namespace {

constexpr std::size_t kPacketBuffer = nwchan::kAckHeader + nwchan::kMaxPayload + 1;

// The end the command line named for the control or the service channel
// (main has checked that it names them in this system's form).
std::int64_t End(const Options& options, bool control) {
  std::int64_t ends[2] = {-1, -1};
  std::string ignored;
  os::ChannelEnds(options, &ends[0], &ends[1], &ignored);
  return ends[control ? 0 : 1];
}

}  // namespace

// The controller and options are kept by reference and must outlive this object.
HostChannel::HostChannel(asio::io_context& io, Controller& controller, const Options& options,
                         std::function<void()> end)
    : m_controller(controller),
      m_options(options),
      m_end(std::move(end)),
      m_control(io, End(options, true)),
      m_service(io, End(options, false)),
      m_packet(std::make_unique_for_overwrite<char[]>(kPacketBuffer)) {}

HostChannel::~HostChannel() = default;

// The ready packet is one kReady byte followed by a line for each route. It goes out before either
// wait is set, so it precedes any reply. With neverReady the channels are still served.
bool HostChannel::Start(const std::vector<BoundRoute>& routes) {
  if (!m_options.neverReady) {
    std::string ready(1, nwchan::kReady);
    for (const auto& route : routes) ready += route.Line() + "\n";
    if (!Send(m_control, ready.data(), ready.size())) return false;
  }
  Wait(m_control, m_controlOpen, &HostChannel::OnControl);
  Wait(m_service, m_serviceOpen, &HostChannel::OnService);
  return true;
}

bool HostChannel::Send(os::PacketChannel& channel, const void* data, std::size_t size) {
  return channel.Send(data, size);
}

HostChannel::Got HostChannel::Receive(os::PacketChannel& channel, std::size_t* size) {
  return channel.Receive(m_packet.get(), kPacketBuffer, size);
}

void HostChannel::Wait(os::PacketChannel& channel, bool open, void (HostChannel::*on)()) {
  if (!open || m_ended) return;
  channel.AsyncWaitReadable([this, on](const asio::error_code& ec) {
    // The other channel's handler may have ended the run after this wait was set, so m_ended is
    // tested again here.
    if (ec || m_ended) return;
    (this->*on)();
  });
}

void HostChannel::OnControl() {
  for (;;) {
    std::size_t size = 0;
    const Got got = Receive(m_control, &size);
    if (got == Got::kNothing) break;
    if (got == Got::kClosed) {
      // The host's end closed: the host has ended.
      m_controlOpen = false;
      // Without monitorParent the run outlives the control channel and goes on until the service
      // channel closes too.
      if (m_options.monitorParent) {
        m_ended = true;
        m_end();
        return;
      }
      CheckBothClosed();
      return;
    }
    // The kind is tested first: after an empty packet the buffer's first byte would be left from
    // an earlier one. Packets other than a stop are dropped.
    if (got == Got::kPacket && m_packet[0] == nwchan::kStop && !m_options.ignoreStop) {
      m_ended = true;
      m_end();
      return;
    }
  }
  Wait(m_control, m_controlOpen, &HostChannel::OnControl);
}

void HostChannel::OnService() {
  for (;;) {
    std::size_t size = 0;
    const Got got = Receive(m_service, &size);
    if (got == Got::kNothing) break;
    if (got == Got::kClosed) {
      m_serviceOpen = false;
      CheckBothClosed();
      return;
    }
    // An empty packet has no type byte, and size - 1 below would wrap round to a huge length.
    if (got == Got::kEmpty) continue;
    if (m_packet[0] == nwchan::kOpen) {
      const std::string_view name(m_packet.get() + 1, size - 1);
      const char reply = name == nwchan::kServiceName ? nwchan::kAccept : nwchan::kRefuse;
      Send(m_service, &reply, 1);
    } else if (m_packet[0] == nwchan::kMessage) {
      OnMessage(size);
      if (m_ended) return;
    }
  }
  Wait(m_service, m_serviceOpen, &HostChannel::OnService);
}

void HostChannel::OnMessage(std::size_t size) {
  // With crashAfter at 2, messages 1 and 2 are handled and the third crashes before it is counted
  // or answered. A negative value turns this off.
  if (m_options.crashAfter >= 0 && m_messages >= static_cast<std::uint64_t>(m_options.crashAfter)) {
    os::Crash();
  }
  // Rejected messages count too, so the ack's number is the message's position in the channel,
  // starting at 1.
  ++m_messages;
  const Reply reply = m_controller.Handle(std::string_view(m_packet.get() + 1, size - 1));
  if (reply.status != 0) {
    std::fprintf(stderr, "gx_wan_emulation: message %llu rejected: %s\n",
                 static_cast<unsigned long long>(m_messages), reply.text.c_str());
  }
  // The ack reuses the packet's buffer: the message has been read whole.
  char* ack = m_packet.get();
  ack[0] = nwchan::kAck;
  // Copied bytewise because the number starts at offset 1, which is not aligned for it.
  std::memcpy(ack + 1, &m_messages, sizeof m_messages);
  std::size_t length = 1 + sizeof m_messages;
  // Success without text gets the short ack, 1 + 8 = 9 bytes. Anything else adds the status and
  // then the text, so a statistics reply carries its status 0 as well.
  if (reply.status != 0 || !reply.text.empty()) {
    std::memcpy(ack + length, &reply.status, sizeof reply.status);
    length += sizeof reply.status;
    // Longer text is cut at kMaxReply bytes without a sign to the host.
    const std::size_t text = std::min(reply.text.size(), nwchan::kMaxReply);
    std::memcpy(ack + length, reply.text.data(), text);
    length += text;
  }
  Send(m_service, ack, length);
}

void HostChannel::CheckBothClosed() {
  // Called after either channel closes; the first call returns here and the second ends the run.
  if (m_controlOpen || m_serviceOpen || m_ended) return;
  m_ended = true;
  m_end();
}

}  // namespace nwemu
