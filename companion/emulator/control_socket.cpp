/*
 * Accepts connections on a Unix stream socket and turns the lines each one sends into controller
 * messages, answered on the same connection. A session loops through its reads, hands complete
 * messages to the shared applier and queues the answers, which go out one at a time. The listener
 * and its sessions share one flag, which handlers check before they touch anything that may be
 * gone.
 */
#include "emulator/control_socket.h"

#include <unistd.h>

#include <asio/write.hpp>

#include <deque>

#include "emulator/standalone.h"
#include "wanscript/parser.h"

namespace nwemu {
namespace {

using asio::local::stream_protocol;

// Nothing holds a list of sessions: each pending read or write owns a reference, and the session
// is destroyed, closing its socket, once neither is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(stream_protocol::socket socket, MessageApplier& controller, std::shared_ptr<bool> alive)
      : m_socket(std::move(socket)), m_applier(controller), m_alive(std::move(alive)) {}

  void Read() {
    m_socket.async_read_some(asio::buffer(m_buffer), [self = shared_from_this()](const asio::error_code& ec,
                                                                                std::size_t n) {
      if (ec || !*self->m_alive) return;  // the peer is gone (or the program ends): the session ends
      // A read may end anywhere in a line: after "a\nb", "a" is handled and "b" stays in m_line
      // for the next read.
      for (std::size_t i = 0; i < n; ++i) {
        if (self->m_buffer[i] != '\n') {
          // No message is longer than 64 KiB: a line that outgrows one ends
          // the session rather than the program's memory.
          if (self->m_line.size() > wanscript::kMaxMessageBytes) return;
          self->m_line += self->m_buffer[i];
          continue;
        }
        std::string message;
        if (self->m_assembler.AddLine(self->m_line, &message)) self->Queue(AnswerLine(self->m_applier.Handle(message)));
        self->m_line.clear();
      }
      self->Read();
    });
  }

 private:
  void Queue(std::string answer) {
    m_out.push_back(std::move(answer));
    // The front answer stays queued until it is written, so a size of 1 means no write is running.
    // A second answer makes it 2 and is sent by the running write's handler; two writes at once
    // could interleave their bytes.
    if (m_out.size() == 1) Write();
  }

  void Write() {
    asio::async_write(m_socket, asio::buffer(m_out.front()), [self = shared_from_this()](const asio::error_code& ec,
                                                                                        std::size_t) {
      if (ec) return;
      self->m_out.pop_front();
      if (!self->m_out.empty()) self->Write();
    });
  }

  stream_protocol::socket m_socket;
  MessageApplier& m_applier;
  std::shared_ptr<bool> m_alive;
  MessageAssembler m_assembler;
  std::string m_line;
  std::deque<std::string> m_out;
  char m_buffer[4096];
};

}  // namespace

ControlSocket::ControlSocket(asio::io_context& io, MessageApplier& controller)
    : m_applier(controller), m_acceptor(io) {}

ControlSocket::~ControlSocket() { Close(); }

bool ControlSocket::Open(const std::string& path, std::string* error) {
  asio::error_code ec;
  const stream_protocol::endpoint endpoint(path);
  m_acceptor.open(endpoint.protocol(), ec);
  if (!ec) m_acceptor.bind(endpoint, ec);
  if (ec) {
    *error = "--control-socket " + path + ": cannot listen: " + ec.message();
    asio::error_code ignored;
    m_acceptor.close(ignored);
    return false;
  }
  // Set only after the bind succeeded, so a failed Open never makes Close unlink a path that
  // something else created.
  m_path = path;
  m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  Accept();
  return true;
}

void ControlSocket::Accept() {
  m_acceptor.async_accept([this, alive = m_alive](const asio::error_code& ec, stream_protocol::socket socket) {
    // The flag is tested first, through the handler's own copy, because `this` may already be
    // destroyed.
    if (!*alive || ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), m_applier, alive)->Read();
    Accept();
  });
}

void ControlSocket::Close() {
  *m_alive = false;
  asio::error_code ignored;
  m_acceptor.close(ignored);
  if (!m_path.empty()) ::unlink(m_path.c_str());
  // Makes a second Close, such as the destructor's, leave the path alone.
  m_path.clear();
}

}  // namespace nwemu
