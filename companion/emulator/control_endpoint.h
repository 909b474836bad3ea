// The control endpoint: HTTP/1.1 with JSON answers on a TCP listener of the
// program's own event loop, so that a test harness (or anything with curl)
// can drive the emulator as its standard input or a host would.
//
//   POST /message   body: a controller message -> {"status":S,"reply":"..."}
//   GET  /stats     the statistics line
//   GET  /profiles  the known profiles and the one in force
//   GET  /health    that it serves, with its uptime and its messages
//
// It runs on the loop thread like everything else, so a message is applied
// at one instant between two pieces of traffic, whichever client sent it,
// and nothing is locked. A served address that is not loopback requires a
// token (`Authorization: Bearer TOKEN`); a request without it gets 401.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/message_applier.h"
#include "emulator/engine.h"

namespace nwemu {

// Where to serve: "PORT", ":PORT" (loopback), "ADDRESS:PORT" or
// "[V6]:PORT" with a numeric address. False with the reason in `error`.
struct ControlAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool loopback = true;
};
bool ParseControlAddress(std::string_view text, ControlAddress* out, std::string* error);

// The environment variable a token may come from instead of the command line
// (where other users can read it in the process list).
inline constexpr const char* kControlTokenVariable = "GX_WAN_CONTROL_TOKEN";

class ControlEndpoint {
 public:
  // Each request's limits: a header larger than this gets 431, a body larger
  // than a message may be gets 413; a connection idle this long is closed;
  // beyond this many open connections a new one is closed at once.
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr int kIdleSeconds = 30;
  static constexpr std::size_t kMaxConnections = 64;

  ControlEndpoint(asio::io_context& io, MessageApplier& controller, Engine& engine, std::string token);
  ~ControlEndpoint();
  ControlEndpoint(const ControlEndpoint&) = delete;
  ControlEndpoint& operator=(const ControlEndpoint&) = delete;

  // Binds and listens; false with the reason in `error`.
  bool Open(const ControlAddress& where, std::string* error);
  // "http://ADDRESS:PORT" as bound (IPv6 in brackets).
  std::string Url() const;
  void Start();
  // Closes the listener and every connection.
  void Close();

  // One request's answer: its status line's code and the JSON body. Public
  // for the connections (and only them) to call.
  struct Answer {
    int code = 200;
    std::string body;
  };
  Answer Serve(std::string_view method, std::string_view path, std::string_view authorization,
               std::string_view body);

 private:
  class Connection;
  void Accept();
  // Open connections, forgetting those that have ended.
  std::size_t Connections();

  asio::io_context& m_io;
  MessageApplier& m_applier;
  Engine& m_engine;
  std::string m_token;
  asio::ip::tcp::acceptor m_acceptor;
  std::vector<std::weak_ptr<Connection>> m_connections;
  std::uint64_t m_messages = 0;  // received here (the other inputs count their own)
  std::uint64_t m_rejected = 0;
  bool m_closed = false;
};

}  // namespace nwemu
