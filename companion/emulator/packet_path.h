// The packet route: IP packets read from the command's TUN device (up) and
// from the outer network's (down), each direction shaped by the profile in
// force like one link (one queue, one rate clock, one generator), and
// written to the other device when due. Both ends of the path are the
// kernel's own TCP/IP, so a loss is a loss the command's TCP must recover.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "emulator/departure_timer.h"
#include "emulator/device_io.h"
#include "emulator/engine.h"
#include "emulator/four_state_loss.h"
#include "emulator/packet.h"
#include "emulator/piece.h"
#include "emulator/random.h"
#include "emulator/slot_gate.h"

namespace nwemu {

class HostRelay;

// What a direction holds on its delay line before it drops at the tail when
// no rate cap's queue bounds it sooner: a gigabit's worth over 100 ms.
inline constexpr std::size_t kPacketWindow = 16 * 1024 * 1024;

// Whether a queue limited to `limit` packets is full at `now`, given the link
// exit times of the packets admitted (oldest first); forgets those that have
// left.
bool QueueFullOfPackets(std::deque<Nanos>* waiting, Nanos now, std::uint32_t limit);

// What a packet of `ipBytes` costs the link under `rate`: its IP bytes, the
// rate's per-packet overhead, rounded up to whole cells.
std::size_t WireBytes(std::size_t ipBytes, const wanscript::Rate& rate);

class PacketPath {
 public:
  // Takes the descriptors; `relay` (may be null) sees each up packet first.
  // `io` says whether the devices are read and written through io_uring
  // where the kernel allows it, or a system call a packet.
  PacketPath(Engine& engine, int innerTun, int outerTun, HostRelay* relay,
             DeviceIo::Mode io = DeviceIo::Mode::kRing);
  // The same with the devices to come (Attach, before Start): its buffers
  // and ring are made while the devices are still being made.
  explicit PacketPath(Engine& engine, HostRelay* relay, DeviceIo::Mode io = DeviceIo::Mode::kRing);
  ~PacketPath();
  PacketPath(const PacketPath&) = delete;
  PacketPath& operator=(const PacketPath&) = delete;

  // Takes the two devices of a path made without them.
  void Attach(int innerTun, int outerTun);
  // Starts reading; when io_uring was asked for and refused, says so on
  // standard error in one line (the path works on without it).
  void Start();
  // Whether the traffic is a conversation: the last wake-up that found
  // packets found a lone one, coming the other way from the one before it
  // (a request answered, or an answer followed by the next request), and it
  // left at once. The loop's polling between turns serves such traffic
  // sooner. One way only (a flood, a stream's bursts) is work queued
  // already, and polling beside it takes the CPU from the kernel's own work
  // on those packets. A packet held for its delay gains nothing from an
  // answer read sooner, while the poll keeps the CPU from the receiver that
  // the kernel wakes on it (a 2 ms delay's one-way error rose from 5-17 to
  // 30-43 us with polling after a delayed conversation's departures).
  bool Conversing() const { return m_answered; }
  // Why io_uring is not in use, empty when it is or was not asked for.
  const std::string& IoRefusal() const { return m_io.Refusal(); }
  // After the command has ended: what it sent is still on its way, in the
  // inner device and on the up link, as it would be on a real network.
  // Reads the rest and calls `done` once the up direction holds nothing
  // (at once when it is empty); the down direction has no one to reach.
  void Drain(std::function<void()> done);
  void Close();

 private:
  struct Side {
    Side(Engine& engine, wanscript::Direction d, DirectionCounters* c, std::uint64_t seed)
        : direction(d), counters(c), shaper(seed), extra(seed ^ 0x9e3779b97f4a7c15ULL), departure(engine) {}
    wanscript::Direction direction;
    DirectionCounters* counters;
    DirectionShaper shaper;
    Rng extra;  // corruption, four-state loss and slot draws, apart from the shaper's
    FourStateLoss fourState;
    SlotGate slots;
    RateClock clock;
    std::deque<Piece> queue;
    std::size_t queued = 0;
    std::deque<Nanos> waiting;  // link exits of the packets queued for the rate cap
    int reads = 1;              // how many reads the next batch asks for: doubles while each finds a packet
    DepartureTimer departure;
    asio::posix::stream_descriptor* from = nullptr;
    int to = -1;
  };

  void Read(Side& s);
  // Reads what `s`'s device holds, up to `limit` packets; false when the
  // device is gone.
  bool ReadAvailable(Side& s, int limit);
  void CheckDrained();
  void Arrive(Side& s, std::uint8_t* data, std::size_t n, Nanos now);
  void Send(Side& s, const char* data, std::size_t n);
  void Pump(Side& s);

  Engine& m_engine;
  HostRelay* m_relay;
  DeviceIo m_io;
  bool m_reading = false;  // inside a batch of reads, which writes what it sent at its end
  asio::posix::stream_descriptor m_inner;
  asio::posix::stream_descriptor m_outer;
  RouteCounters* m_counters;
  Side m_up;
  Side m_down;
  bool m_closed = false;
  const Side* m_lastSide = nullptr;  // the device of the last wake-up that found packets
  bool m_answered = false;           // that wake-up found one packet, the other way from the one before, which left at once
  int m_leftAtOnce = 0;              // packets of the batch being read that left without waiting
  std::function<void()> m_drained;  // while draining
};

}  // namespace nwemu
