/*
 * Hands the host sockets of the emulated network over a Unix socket. Start brings up the sandbox,
 * relay and path in that order, then Await and Answer alternate on the event loop, one request a
 * wake-up. Close ends the waits and takes the path down before the relay; the destructor calls it
 * too, so it must bear being run twice.
 */
#include "emulator/packet_network.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "channel/descriptor_passing.h"
#include "channel/socket_requests.h"
#include "emulator/engine.h"

namespace nwemu {

bool TakePacketNetworkFd(int* fd, std::string* error) {
  *fd = -1;
  const char* text = std::getenv(nwchan::kPacketFdVariable);
  if (text == nullptr) return true;
  // Copied because unsetenv may invalidate what getenv returned, while the parse and the error
  // text still need it.
  const std::string value(text);
  ::unsetenv(nwchan::kPacketFdVariable);
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  // Asking for the descriptor's flags fails when the number is not open. "12x" stops at the x and
  // is refused even if 12 is open.
  if (value.empty() || *end != '\0' || number < 0 || number > 65535 || ::fcntl(static_cast<int>(number), F_GETFD) < 0) {
    *error = std::string(nwchan::kPacketFdVariable) + "=" + value + " is not an open descriptor";
    return false;
  }
  *fd = static_cast<int>(number);
  ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  return true;
}

PacketNetwork::PacketNetwork(asio::io_context& io, Engine& engine, int requestFd)
    : m_io(io), m_engine(engine), m_requests(io, requestFd), m_holder(io) {}

PacketNetwork::~PacketNetwork() { Close(); }

bool PacketNetwork::Start(std::string* error) {
  if (!m_sandbox.Start({}, error)) return false;
  // The path's buffers and ring are made while the holder makes the networks.
  m_relay = std::make_unique<HostRelay>(m_io, m_sandbox);
  // The path is given a plain pointer to the relay, so the relay is made first and reset last.
  m_path = std::make_unique<PacketPath>(m_engine, m_relay.get());
  if (!m_sandbox.Finish(error)) {
    m_path.reset();
    m_relay.reset();
    return false;
  }
  m_path->Attach(m_sandbox.TakeInnerTun(), m_sandbox.TakeOuterTun());
  m_path->Start();
  // A duplicate, so that closing m_holder leaves the sandbox's own descriptor open.
  m_holder.assign(::dup(m_sandbox.HolderDescriptor()));
  // The holder ends only with the emulator; ending before means the network
  // is gone, and a load thread's sockets with it.
  m_holder.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    // Close cancels this wait, which must not count as a lost network.
    if (ec) return;
    m_lost = true;
    std::fprintf(stderr, "gx_wan_emulation: the packet network's holder ended\n");
    m_io.stop();
  });
  Await();
  return true;
}

void PacketNetwork::Await() {
  m_requests.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    if (ec) return;
    Answer();
  });
}

void PacketNetwork::Answer() {
  char request[16];
  const ssize_t n = ::recv(m_requests.native_handle(), request, sizeof request, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Await();
  // The host closed its end: no more requests, the rest of the run goes on.
  if (n <= 0) return;
  // Stays EINVAL for a request that does not decode, so the host still gets an answer.
  std::int32_t result = EINVAL;
  int fd = -1;
  if (nwchan::SocketRequest asked; nwchan::DecodeSocketRequest(request, static_cast<std::size_t>(n), &asked)) {
    fd = m_sandbox.OpenInnerSocket(asked.stream, asked.ipVersion);
    result = fd < 0 ? errno : 0;
  }
  const auto answer = nwchan::EncodeSocketAnswer(result);
  nwchan::SendWithFds(m_requests.native_handle(), answer.data(), answer.size(), &fd, fd < 0 ? 0 : 1);
  // The receiver gets its own copy of the descriptor. This one is closed whether or not the send
  // succeeded, or each request would leak one.
  if (fd >= 0) ::close(fd);
  Await();
}

void PacketNetwork::Close() {
  asio::error_code ignored;
  m_requests.close(ignored);
  m_holder.close(ignored);
  if (m_path) m_path->Close();
  if (m_relay) m_relay->Close();
  m_path.reset();
  m_relay.reset();
}

}  // namespace nwemu
