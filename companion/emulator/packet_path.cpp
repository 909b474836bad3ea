#include "emulator/packet_path.h"

#include <algorithm>
#include <cstdio>

#include "emulator/host_relay.h"
#include "emulator/sandbox.h"

namespace nwemu {
namespace {

using wanscript::Direction;

// Packets read per wake-up before the other device gets a turn.
constexpr int kReadsPerWake = 64;

}  // namespace

bool QueueFullOfPackets(std::deque<Nanos>* waiting, Nanos now, std::uint32_t limit) {
  while (!waiting->empty() && waiting->front() <= now) waiting->pop_front();
  return waiting->size() >= limit;
}

std::size_t WireBytes(std::size_t ipBytes, const wanscript::Rate& rate) {
  const std::size_t bytes = ipBytes + static_cast<std::size_t>(rate.overheadBytes);
  if (rate.cellBytes == 0) return bytes;
  const auto cell = static_cast<std::size_t>(rate.cellBytes);
  return (bytes + cell - 1) / cell * cell;
}

PacketPath::PacketPath(Engine& engine, int innerTun, int outerTun, HostRelay* relay, DeviceIo::Mode io)
    : PacketPath(engine, relay, io) {
  Attach(innerTun, outerTun);
}

PacketPath::PacketPath(Engine& engine, HostRelay* relay, DeviceIo::Mode io)
    : m_engine(engine),
      m_relay(relay),
      m_io(io),
      m_inner(engine.Io()),
      m_outer(engine.Io()),
      m_counters(engine.Register(BoundRoute{"packet", "ip", kInnerAddress4, 0})),
      m_up(engine, Direction::kUp, &m_counters->up, engine.NextSeed()),
      m_down(engine, Direction::kDown, &m_counters->down, engine.NextSeed()) {
  m_up.from = &m_inner;
  m_down.from = &m_outer;
}

void PacketPath::Attach(int innerTun, int outerTun) {
  m_inner.assign(innerTun);
  m_outer.assign(outerTun);
  m_up.to = outerTun;
  m_down.to = innerTun;
}

PacketPath::~PacketPath() { Close(); }

void PacketPath::Start() {
  if (!m_io.Refusal().empty())
    std::fprintf(stderr, "gx_wan_emulation: note: %s: the packet path makes a system call a packet\n",
                 m_io.Refusal().c_str());
  Read(m_up);
  Read(m_down);
}

void PacketPath::Close() {
  if (m_closed) return;
  m_closed = true;
  m_io.Flush();  // what has left the link is on its way
  for (Side* s : {&m_up, &m_down}) {
    s->counters->queueBytes -= static_cast<std::int64_t>(s->queued);
    s->queued = 0;
    s->queue.clear();
    s->departure.Cancel();
  }
  asio::error_code ignored;
  m_inner.close(ignored);
  m_outer.close(ignored);
}

void PacketPath::Read(Side& s) {
  s.from->async_wait(asio::posix::stream_descriptor::wait_read, [this, &s](const asio::error_code& ec) {
    if (ec || m_closed) return;
    if (!ReadAvailable(s, kReadsPerWake)) return;  // the device is gone: the run is ending
    if (&s == &m_up) CheckDrained();  // a departure inside the batch could not look
    Read(s);
  });
}

bool PacketPath::ReadAvailable(Side& s, int limit) {
  // A batch asks for as many reads as the last one found packets for, and
  // twice as many while every read finds one: a flood is read a batch a
  // system call, while a lone packet costs no more than one read.
  m_reading = true;
  m_leftAtOnce = 0;
  bool alive = true;
  int total = 0;
  while (total < limit && !m_closed) {
    const int want = std::min({s.reads, limit - total, DeviceIo::kBatch});
    const int got = m_io.Read(s.from->native_handle(), want);
    if (got < 0) {
      alive = false;
      break;
    }
    for (int i = 0; i < got && !m_closed; ++i) Arrive(s, m_io.Packet(i), m_io.Length(i), Now());
    total += got;
    if (got < want) {
      s.reads = std::max(got, 1);
      break;
    }
    s.reads = std::min(2 * s.reads, DeviceIo::kBatch);
  }
  m_reading = false;
  m_io.Flush();
  if (total > 0) {
    m_answered = m_lastSide != nullptr && m_lastSide != &s && total == 1 && m_leftAtOnce == 1;
    m_lastSide = &s;
  }
  return alive;
}

void PacketPath::Drain(std::function<void()> done) {
  m_drained = std::move(done);
  CheckDrained();
}

void PacketPath::CheckDrained() {
  // Inside a batch of reads the device is being read already, into buffers
  // the batch still uses; the batch's caller looks again.
  if (!m_drained || m_closed || m_reading) return;
  // Whatever the device still holds joins the link now; the wake-ups'
  // share of 64 is for fairness between the directions, which no longer
  // matters.
  ReadAvailable(m_up, 1 << 20);
  if (!m_up.queue.empty()) return;  // the departures call again
  auto done = std::move(m_drained);
  m_drained = nullptr;
  done();
}

void PacketPath::Arrive(Side& s, std::uint8_t* data, std::size_t n, Nanos now) {
  PacketInfo info;
  if (ParsePacket(data, n, &info) != ParseResult::kOk) {
    ++s.counters->dropped;  // not an IP packet the other side could take
    return;
  }
  n = info.length;
  if (s.direction == Direction::kUp && m_relay != nullptr) m_relay->Prepare(info);
  if (info.OpensTcp()) ++s.counters->flows;
  if (s.queued + n > kPacketWindow) {
    ++s.counters->dropped;
    return;
  }
  auto& profile = m_engine.Profile();
  const auto& impairment = profile.At(s.direction, now);
  const bool countPackets = impairment.rate.bitsPerSecond != 0 && impairment.rate.queuePackets != 0;
  if (countPackets && QueueFullOfPackets(&s.waiting, now, impairment.rate.queuePackets)) {
    ++s.counters->dropped;  // drop-tail
    return;
  }
  const bool fourState = impairment.loss.model == wanscript::LossModel::kState;
  if (fourState && s.fourState.Lost(impairment.loss, s.extra)) {
    ++s.counters->lost;
    ++s.counters->dropped;
    return;
  }
  wanscript::Impairment adjusted;
  const wanscript::Impairment* shaping = &impairment;
  if (countPackets || fourState) {
    adjusted = impairment;
    // The count replaces the byte limit.
    if (countPackets) adjusted.rate.queueBytes = ~std::uint64_t{0} >> 1;
    // The chain above has decided already.
    if (fourState) adjusted.loss = wanscript::Loss{};
    shaping = &adjusted;
  }
  const Verdict verdict = s.shaper.Admit(now, WireBytes(n, impairment.rate), PieceKind::kDatagram, *shaping,
                                         &s.clock, profile.RoundTrip(now));
  if (verdict.lost) ++s.counters->lost;
  if (verdict.dropped) {
    ++s.counters->dropped;
    return;
  }
  if (countPackets) s.waiting.push_back(verdict.linkExit);
  if (verdict.reordered) ++s.counters->reordered;
  if (verdict.duplicate) ++s.counters->duplicated;
  if (s.extra.Chance(impairment.corrupt)) {
    CorruptPacket(data, info, s.extra.Next());
    ++s.counters->corrupted;
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  if (verdict.duplicate) {
    s.queued += n;
    s.counters->queueBytes += static_cast<std::int64_t>(n);
    InsertByDue(&s.queue, Piece::Copy(verdict.duplicateDue, bytes, n));
  }
  const bool slotted = impairment.slot.max != 0;
  if (!slotted) s.slots.Reset();
  if (!slotted && s.queue.empty() && !s.departure.Early(verdict.due, now)) {
    s.departure.Depart(verdict.due, now);
    Send(s, bytes, n);
    ++m_leftAtOnce;
    return;
  }
  s.queued += n;
  s.counters->queueBytes += static_cast<std::int64_t>(n);
  InsertByDue(&s.queue, Piece::Copy(verdict.due, bytes, n));
  Pump(s);
}

void PacketPath::Send(Side& s, const char* data, std::size_t n) {
  m_io.Write(s.to, data, n, s.counters);
}

void PacketPath::Pump(Side& s) {
  if (m_closed) return;
  const Nanos now = Now();
  const wanscript::Slot slot = m_engine.Profile().At(s.direction, now).slot;
  const bool slotted = slot.max != 0;
  if (!slotted) s.slots.Reset();
  // Several leaving at once go out in one submission.
  if (s.queue.size() >= 2 && !s.departure.Early(s.queue[1].due, now)) m_io.Batch();
  while (!s.queue.empty()) {
    Piece& piece = s.queue.front();
    // With slots a packet leaves at its slot's boundary, never before its own due time.
    const Nanos at = slotted ? s.slots.When(piece.due, piece.size, slot, s.extra) : piece.due;
    if (s.departure.Early(at, now)) {
      if (!s.departure.ArmedFor(at)) s.departure.Arm(at, m_closed, [this, &s] { Pump(s); });
      break;
    }
    s.departure.Depart(at, now);
    if (slotted) s.slots.Took(piece.size);
    Piece leaving = std::move(piece);
    s.queue.pop_front();
    s.queued -= leaving.size;
    s.counters->queueBytes -= leaving.size;
    Send(s, leaving.data.get(), leaving.size);
    m_io.Keep(std::move(leaving.data));
  }
  // What left goes out now, however the turn ended (a packet still early
  // behind it must not hold it back); inside a batch of reads the batch's
  // end writes it, with everything else the batch sent.
  if (!m_reading) m_io.Flush();
  if (&s == &m_up && s.queue.empty()) CheckDrained();
}

}  // namespace nwemu
