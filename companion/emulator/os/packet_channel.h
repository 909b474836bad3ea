// One end of the host's channel, a packet at a time with packet boundaries
// kept: a SOCK_SEQPACKET descriptor on Linux, a message-mode named pipe
// handle on Windows. The channel's user waits until it can receive, then
// receives until there is nothing left, as with a non-blocking socket.
#pragma once

#include <asio/error_code.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "emulator/options.h"

namespace nwemu::os {

class PacketChannel {
 public:
  enum class Got { kPacket, kEmpty, kNothing, kClosed };
  enum class Sent { kWhole, kFull, kGone };

  // Serves the end numbered `end`: a descriptor on Linux, a handle on Windows.
  PacketChannel(asio::io_context& io, std::int64_t end);
  ~PacketChannel();
  PacketChannel(const PacketChannel&) = delete;
  PacketChannel& operator=(const PacketChannel&) = delete;

  // Calls `ready` on the loop's thread once Receive has something to say
  // (a packet, or the end); with an error only when waiting itself failed.
  void AsyncWaitReadable(std::function<void(const asio::error_code&)> ready);
  // The next packet into `buffer` (a longer one is cut to `capacity`); an
  // empty packet is kEmpty, not an end.
  Got Receive(char* buffer, std::size_t capacity, std::size_t* size);
  // One whole packet, or nothing: kFull when the channel has no room for it
  // now (a full channel is not a gone host), kGone when the peer is gone.
  Sent Send(const void* data, std::size_t size);
  // Calls `ready` on the loop's thread once a Send may find room.
  void AsyncWaitWritable(std::function<void(const asio::error_code&)> ready);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The ends the command line named in the form this system takes them
// (-nw_control_fd and -nw_service_fd on Linux, -nw_control_handle and
// -nw_service_handle on Windows); false with the reason for the other form.
bool ChannelEnds(const Options& options, std::int64_t* control, std::int64_t* service, std::string* error);

// Whether the ends the command line names can serve as the channel: named in
// this system's form, two different ones, each open and of the right kind;
// false with a one-line reason.
bool CheckChannelEnds(const Options& options, std::string* error);

}  // namespace nwemu::os
