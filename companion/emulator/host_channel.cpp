/*
 * Serves the host over two packet channels on one io_context. Start sends ready and arms a read
 * wait on each; a handler then drains its channel until nothing is left and arms the wait again.
 * The control handler looks only for a stop or the channel's end, while the service handler
 * answers opens and passes messages through the applier, one answer per packet. Both share
 * m_packet as their read buffer, and m_ended, which is set before the end callback so that it runs
 * at most once.
 */
#include "emulator/host_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/packets.h"
#include "channel/protocol.h"
#include "emulator/os/process.h"

namespace nwemu {
namespace {

// The one spare byte means that a read filling the whole buffer can only come from a packet over
// the limit.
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

bool HostChannel::Check(const Options& options, std::string* error) { return os::CheckChannelEnds(options, error); }

// The applier and the options are kept by reference, so both must outlive this object.
HostChannel::HostChannel(asio::io_context& io, MessageApplier& controller, const Options& options,
                         std::function<void()> end)
    : m_applier(controller),
      m_options(options),
      m_end(std::move(end)),
      m_control(io, End(options, true)),
      m_service(io, End(options, false)),
      m_packet(std::make_unique_for_overwrite<char[]>(kPacketBuffer)) {}

HostChannel::~HostChannel() = default;

// Ready goes out before either wait is armed, so no answer can precede it. Anything but a whole
// send fails the start: ready is not kept for a retry as an answer is.
bool HostChannel::Start(const std::vector<BoundRoute>& routes) {
  if (!m_options.neverReady) {
    const std::string ready = nwchan::EncodeReady(routes);
    if (m_control.Send(ready.data(), ready.size()) != os::PacketChannel::Sent::kWhole) return false;
  }
  Wait(m_control, m_controlOpen, &HostChannel::OnControl);
  Wait(m_service, m_serviceOpen, &HostChannel::OnService);
  return true;
}

// m_unsent has room for one answer. That is enough because OnService flushes it before each read
// and a packet gives one answer at most.
void HostChannel::Answer(const char* data, std::size_t size) {
  if (m_service.Send(data, size) == os::PacketChannel::Sent::kFull) m_unsent.assign(data, size);
}

bool HostChannel::Flush() {
  if (m_unsent.empty()) return true;
  if (m_service.Send(m_unsent.data(), m_unsent.size()) == os::PacketChannel::Sent::kFull) return false;
  // Sent, or the host is gone: the next read sees the end.
  m_unsent.clear();
  return true;
}

HostChannel::Got HostChannel::Receive(os::PacketChannel& channel, std::size_t* size) {
  return channel.Receive(m_packet.get(), kPacketBuffer, size);
}

void HostChannel::Wait(os::PacketChannel& channel, bool open, void (HostChannel::*on)()) {
  if (!open || m_ended) return;
  channel.AsyncWaitReadable([this, on](const asio::error_code& ec) {
    // The other channel's handler may have ended the program since this wait was armed.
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
      // Without monitorParent the service channel is still served after the control channel has
      // closed.
      if (m_options.monitorParent) {
        m_ended = true;
        m_end();
        return;
      }
      CheckBothClosed();
      return;
    }
    // Other packets, and a stop under ignoreStop, are read and dropped.
    if (got == Got::kPacket && nwchan::IsStop(std::string_view(m_packet.get(), size)) && !m_options.ignoreStop) {
      m_ended = true;
      m_end();
      return;
    }
  }
  Wait(m_control, m_controlOpen, &HostChannel::OnControl);
}

void HostChannel::OnService() {
  for (;;) {
    if (!Flush()) {
      // Nothing more is read until the host has taken this answer.
      m_service.AsyncWaitWritable([this](const asio::error_code& ec) {
        if (ec || m_ended) return;
        OnService();
      });
      return;
    }
    std::size_t size = 0;
    const Got got = Receive(m_service, &size);
    if (got == Got::kNothing) break;
    if (got == Got::kClosed) {
      m_serviceOpen = false;
      CheckBothClosed();
      return;
    }
    // An empty packet is not the end of the channel, so reading goes on.
    if (got == Got::kEmpty) continue;
    const std::string_view packet(m_packet.get(), size);
    std::string_view text;
    // An open only compares the name and leaves no state behind. A packet that decodes as neither
    // kind gets no answer.
    if (nwchan::DecodeOpen(packet, &text)) {
      const std::string answer = nwchan::EncodeOpenAnswer(text == nwchan::kServiceName);
      Answer(answer.data(), answer.size());
    } else if (nwchan::DecodeMessage(packet, &text)) {
      OnMessage(text);
      if (m_ended) return;
    }
  }
  Wait(m_service, m_serviceOpen, &HostChannel::OnService);
}

void HostChannel::OnMessage(std::string_view message) {
  // With crashAfter 2, messages 1 and 2 are applied and answered and the third crashes before it
  // is counted; 0 crashes on the first, and a negative value turns this off.
  if (m_options.crashAfter >= 0 && m_messages >= static_cast<std::uint64_t>(m_options.crashAfter)) {
    os::Crash();
  }
  ++m_messages;
  const Reply reply = m_applier.Handle(message);
  if (reply.status != 0) {
    std::fprintf(stderr, "gx_wan_emulation: message %llu rejected: %s\n",
                 static_cast<unsigned long long>(m_messages), reply.text.c_str());
  }
  // The number was raised before Handle, so the first ack carries 1, and rejected messages count
  // too.
  nwchan::Ack ack{m_messages, reply.status, reply.text};
  if (ack.reply.size() > nwchan::kMaxReply) {
    // Cut JSON would read as an answer; say instead why there is none.
    ack.status = nwchan::kStatusReplyTooLong;
    ack.reply = "the reply of " + std::to_string(reply.text.size()) + " bytes is longer than the " +
                std::to_string(nwchan::kMaxReply) + " an ack holds; the message was applied";
    std::fprintf(stderr, "gx_wan_emulation: message %llu: %s\n", static_cast<unsigned long long>(m_messages),
                 ack.reply.c_str());
  }
  const std::string packet = nwchan::EncodeAck(ack);
  Answer(packet.data(), packet.size());
}

void HostChannel::CheckBothClosed() {
  // Called as each channel closes, in either order; the first call finds the other still open and
  // does nothing.
  if (m_controlOpen || m_serviceOpen || m_ended) return;
  m_ended = true;
  m_end();
}

}  // namespace nwemu
