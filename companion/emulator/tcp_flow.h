// One connection of a TCP route: its handshake through the path, the
// upstream's connect, both directions (each read, shaped, queued and
// written on its own) and how the connection ends. The route that accepted
// it owns it until it closes.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>

#include "emulator/connection_faults.h"
#include "emulator/departure_timer.h"
#include "emulator/engine.h"
#include "emulator/os/flow_socket.h"
#include "emulator/os/socket_watch.h"
#include "emulator/piece.h"
#include "emulator/tcp_stream_state.h"

namespace nwemu {

class TcpFlow;

// What a flow is told by, and tells, the route that accepted it.
class TcpFlowOwner {
 public:
  virtual Engine& engine() = 0;
  virtual RouteCounters& counters() = 0;
  virtual const asio::ip::tcp::endpoint& upstream() const = 0;
  // The flow has closed: the owner lets go of it.
  virtual void Forget(TcpFlow* flow) = 0;
  virtual ~TcpFlowOwner() = default;
};

class TcpFlow : public std::enable_shared_from_this<TcpFlow>, private os::SocketWatch::Owner {
 public:
  TcpFlow(TcpFlowOwner& owner, os::FlowSocket&& client);
  void Start();
  void Close();
  // Ends both sides with RST instead of FIN.
  void Reset();

 private:
  using Direction = wanscript::Direction;
  enum class Reading {
    kIdle,     // may start waiting for readability
    kWaiting,  // waits: the socket's read interest is on
    kPaused,   // back-pressure: the queue, the window or the memory budget is full
  };
  // One direction: what it reads from, writes to, and holds in between.
  struct Side {
    Side(Engine& engine, Direction d, os::FlowSocket* src, os::FlowSocket* dst,
         DirectionCounters* c, std::uint64_t seed);
    Direction direction;
    os::FlowSocket* from;
    os::FlowSocket* to;
    DirectionCounters* counters;
    DirectionShaper shaper;
    RateClock clock;
    std::deque<Piece> queue;  // in order: streams never reorder
    std::size_t queued = 0;
    DepartureTimer departure;  // the head piece's
    os::PreciseTimer resume;   // the end of a back-pressure pause
    asio::steady_timer drain;  // a reset waits for the bytes before it to leave
    StreamState state;
    Reading reading = Reading::kIdle;
    bool writing = false;      // waits for writability: the receiver's write interest is on
    bool resumeArmed = false;  // `resume` is set
    bool memoryWait = false;   // waiting for the program's memory budget to have room
    Nanos notBefore = 0;       // nothing counts as sent before the handshake ended
    Nanos readyAt = 0;         // when the receiver could first be written to
    Nanos drainPoll;
  };
  enum class End { kNone, kFin, kReset };

  Engine& engine() { return m_owner.engine(); }

  // Setting up (tcp_flow.cpp).
  void Handshake(int retry);
  template <class Then>
  void WaitUntil(Nanos at, Then then);
  void Connect();

  // Moving bytes (tcp_transfer.cpp).
  // Starts watching a connected socket.
  void Watch(os::FlowSocket& socket);
  os::SocketWatch& WatchOf(const os::FlowSocket* socket) {
    return socket == &m_client ? m_clientWatch : m_upstreamWatch;
  }
  // Gives both sockets the interest the directions' states ask for: read
  // while a direction waits to read, write while one is blocked on a full
  // receiver. Changes nothing (and costs nothing) when they have it.
  void FollowInterest();
  void OnSocketReady(os::SocketWatch& watch, bool readable, bool writable, bool failed) override;
  // The upstream's connect has ended (tcp_flow.cpp).
  void OnSocketConnected(os::SocketWatch& watch, const asio::error_code& ec) override;
  void Read(Side& s);
  void OnReadable(Side& s);
  void Admit(Side& s, std::size_t n, End end, Nanos arrived);
  void Pump(Side& s);
  void ArmTimer(Side& s, Nanos due);
  void MaybeResume(Side& s, Nanos now);
  bool CanWrite(const Side& s) const { return s.direction == Direction::kDown || m_connected; }

  // Ending (tcp_flow.cpp).
  // The peer behind `socket` reset the connection (or failed): what goes to
  // it is discarded, and its reset follows what it sent. `readToEnd`: its
  // last bytes have been read already.
  void PeerGone(os::FlowSocket& socket, bool readToEnd);
  // Queues a reset for `due` behind what the direction holds.
  void QueueReset(Side& s, Nanos due);
  // Passes a reset on: once every byte before it has left, the receiver's
  // connection is aborted (SO_LINGER 0 sends an RST).
  void DeliverReset(Side& s);
  // Passes the sender's FIN on; closes the flow once both directions have.
  void DeliverFin(Side& s);
  void Discard(Side& s);

  TcpFlowOwner& m_owner;
  os::FlowSocket m_client;
  os::FlowSocket m_upstream;
  os::SocketWatch m_clientWatch;
  os::SocketWatch m_upstreamWatch;
  asio::steady_timer m_connectTimer;
  bool m_connected = false;
  bool m_closed = false;
  Nanos m_handshakeStart = 0;
  Nanos m_connectStarted = 0;
  Side m_up;
  Side m_down;
  ConnectionFaults m_faults;
};

}  // namespace nwemu
