// The host's channel on Windows: the client ends of two message-mode named
// pipes, inherited from the host and opened by it for overlapped I/O. Pipes
// complete reads rather than tell readiness, so one read is kept under way
// into a buffer of the channel's own; "readable" is that read having
// completed, and Receive hands its packet over. A message longer than the
// buffer is cut, as a datagram socket cuts it, and its rest skipped. The
// host's end closing breaks the pipe (ERROR_BROKEN_PIPE): the end. An empty
// message reads as 0 bytes with no error, so it stays distinct from the end.
#include "emulator/os/packet_channel.h"

#include <asio/post.hpp>
#include <asio/windows/stream_handle.hpp>

#include <windows.h>

#include <cstring>
#include <vector>

#include "channel/protocol.h"

namespace nwemu::os {

struct PacketChannel::State {
  State(asio::io_context& context, HANDLE handle) : io(context), pipe(context) {
    asio::error_code ec;
    pipe.assign(handle, ec);
    if (ec) failed = ec;
  }
  asio::io_context& io;
  asio::windows::stream_handle pipe;
  std::vector<char> buffer = std::vector<char>(nwchan::kAckHeader + nwchan::kMaxPayload + 1);
  bool reading = false;
  bool have = false;      // a completed read waits in `buffer`
  bool skipping = false;  // reading the rest of a message that was cut
  std::size_t size = 0;
  asio::error_code failed;  // the read that ended the channel
  std::function<void(const asio::error_code&)> waiter;
  // Lives as long as the channel does: a read completing after the channel
  // ended (its handler was queued already) finds the channel gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void Read() {
    if (reading || have || failed) return;
    reading = true;
    pipe.async_read_some(asio::buffer(buffer), [this, alive = std::weak_ptr<bool>(alive)](
                                                    const asio::error_code& ec, std::size_t n) {
      if (alive.expired()) return;
      reading = false;
      const bool cut = ec.value() == ERROR_MORE_DATA;
      if (skipping) {
        // The rest of a message already handed over, cut: not a packet.
        skipping = cut;
        if (!ec || cut) {
          Read();
          return;
        }
      }
      if (ec && !cut) {
        failed = ec;
      } else {
        have = true;
        size = n;
        skipping = cut;
      }
      if (waiter) {
        auto ready = std::move(waiter);
        waiter = nullptr;
        ready(asio::error_code());
      }
    });
  }
};

PacketChannel::PacketChannel(asio::io_context& io, std::int64_t end)
    : m_state(std::make_unique<State>(io, reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(end)))) {}

PacketChannel::~PacketChannel() {
  asio::error_code ignored;
  m_state->pipe.cancel(ignored);
  m_state->alive.reset();
}

void PacketChannel::AsyncWaitReadable(std::function<void(const asio::error_code&)> ready) {
  State& s = *m_state;
  if (s.have || s.failed) {
    asio::post(s.io, [ready = std::move(ready), alive = std::weak_ptr<bool>(s.alive)] {
      if (!alive.expired()) ready(asio::error_code());
    });
    return;
  }
  s.waiter = std::move(ready);
  s.Read();
}

PacketChannel::Got PacketChannel::Receive(char* buffer, std::size_t capacity, std::size_t* size) {
  State& s = *m_state;
  if (s.have) {
    s.have = false;
    const std::size_t n = std::min(s.size, capacity);
    std::memcpy(buffer, s.buffer.data(), n);
    s.Read();
    if (n == 0) return Got::kEmpty;
    *size = n;
    return Got::kPacket;
  }
  if (s.failed) return Got::kClosed;
  s.Read();
  return Got::kNothing;
}

PacketChannel::Sent PacketChannel::Send(const void* data, std::size_t size) {
  if (m_state->failed && m_state->failed.value() == ERROR_BROKEN_PIPE) return Sent::kGone;
  asio::error_code ec;
  // One WriteFile: one message, whole. It waits for the host to take it, so
  // the channel is never full here.
  const std::size_t n = m_state->pipe.write_some(asio::buffer(data, size), ec);
  return !ec && n == size ? Sent::kWhole : Sent::kGone;
}

void PacketChannel::AsyncWaitWritable(std::function<void(const asio::error_code&)> ready) {
  asio::post(m_state->io, [ready = std::move(ready), alive = std::weak_ptr<bool>(m_state->alive)] {
    if (!alive.expired()) ready(asio::error_code());
  });
}

bool ChannelEnds(const Options& options, std::int64_t* control, std::int64_t* service, std::string* error) {
  if (options.controlFd >= 0 || options.serviceFd >= 0) {
    *error = std::string("the host channel is named by handles here (") + nwchan::kOptControlHandle + ", " +
             nwchan::kOptServiceHandle + "); descriptors are for Linux";
    return false;
  }
  *control = options.controlHandle;
  *service = options.serviceHandle;
  return true;
}

bool CheckChannelEnds(const Options& options, std::string* error) {
  std::int64_t ends[2] = {-1, -1};
  if (!ChannelEnds(options, &ends[0], &ends[1], error)) return false;
  if (ends[0] == ends[1]) {
    *error = std::string(nwchan::kOptControlHandle) + " and " + nwchan::kOptServiceHandle + " name the same handle " +
             std::to_string(ends[0]);
    return false;
  }
  return true;
}

}  // namespace nwemu::os
