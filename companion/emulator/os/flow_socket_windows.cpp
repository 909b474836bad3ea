// A flow's sockets on Windows: Asio's, accepted with async_accept
// (os/flow_socket.h).
#include "emulator/os/flow_socket.h"

namespace nwemu::os {
namespace {

// After a failed accept (out of descriptors, say), wait before the next.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(20);

}  // namespace

FlowSocket::FlowSocket(asio::io_context& io) : m_socket(io) {}

FlowSocket::FlowSocket(asio::ip::tcp::socket&& socket) : m_socket(std::move(socket)) {}

// Moves the descriptor over, so `other` is left closed and its destructor has nothing to close.
FlowSocket::FlowSocket(FlowSocket&& other) noexcept : m_socket(std::move(other.m_socket)) {}

bool FlowSocket::IsOpen() const { return m_socket.is_open(); }

NativeSocket FlowSocket::Handle() { return m_socket.native_handle(); }

// May take fewer than `size` bytes; the caller must send the rest later. Accepted sockets are
// non-blocking, so a full send buffer returns 0 with would_block in `ec`.
std::size_t FlowSocket::WriteSome(const char* data, std::size_t size, asio::error_code& ec) {
  return m_socket.write_some(asio::buffer(data, size), ec);
}

// Ends only the sending half: the peer reads the end of the stream while this side can still
// receive.
void FlowSocket::ShutdownSend() {
  asio::error_code ignored;
  m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Linger on with a zero timeout makes the next Close() drop unsent data and send a reset, so this
// must come first.
void FlowSocket::ResetOnClose() {
  asio::error_code ignored;
  m_socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

void FlowSocket::Close() {
  asio::error_code ignored;
  m_socket.close(ignored);
}

FlowListener::FlowListener(asio::io_context& io) : m_io(io), m_acceptor(io), m_backoff(io) {}

FlowListener::~FlowListener() { Close(); }

// Each step runs only while `ec` is clear, so the first failure is the one reported. The options
// are set before bind because they decide whether the bind is allowed.
bool FlowListener::Open(const asio::ip::tcp::endpoint& endpoint, bool share, asio::error_code& ec) {
  m_acceptor.open(endpoint.protocol(), ec);
  if (!ec) m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec && share && !SharePort(m_acceptor.native_handle()))
    ec = asio::error_code(LastSocketError(), asio::system_category());
  if (!ec) m_acceptor.bind(endpoint, ec);
  if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

void FlowListener::Start(Accepted accepted) {
  m_accepted = std::move(accepted);
  Accept();
}

// The backoff is cancelled too, or its expiry would call Accept() on a closed acceptor.
void FlowListener::Close() {
  asio::error_code ignored;
  m_acceptor.close(ignored);
  m_backoff.cancel();
}

void FlowListener::Backoff() {
  m_backoff.expires_after(kAcceptBackoff);
  m_backoff.async_wait([this](const asio::error_code& waited) {
    if (!waited) Accept();
  });
}

void FlowListener::Accept() {
  m_acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    // The is_open() test catches an accept that had already completed when Close() ran.
    if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
    // Accept() is not called here; the timer's expiry resumes the chain, so an accept and a
    // backoff never run together.
    if (ec) return Backoff();
    // No Nagle delay on top of the emulated one; reads and writes that
    // never block the loop.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    m_accepted(FlowSocket(std::move(socket)));
    Accept();
  });
}

}  // namespace nwemu::os
