// Controller messages over a Unix stream socket, for the command form, where
// standard input belongs to the command: each connection sends messages as
// standard input would (one a line, a "profile NAME" block to its "end") and
// reads one answer line per message. Several connections may be open.
#pragma once

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <memory>
#include <string>

#include "emulator/message_applier.h"

namespace nwemu {

class ControlSocket {
 public:
  ControlSocket(asio::io_context& io, MessageApplier& controller);
  ~ControlSocket();

  // Listens at `path` (which must not exist yet); false with the reason.
  bool Open(const std::string& path, std::string* error);
  // Stops listening, ends every connection and removes the path.
  void Close();

 private:
  void Accept();
  MessageApplier& m_applier;
  asio::local::stream_protocol::acceptor m_acceptor;
  std::string m_path;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace nwemu
