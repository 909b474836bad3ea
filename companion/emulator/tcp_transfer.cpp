// A TCP flow's bytes in one direction: read when the sender has some (as
// much as the window and the memory budget allow), shaped, written at once
// when due at once, else queued in order and written when due; reading
// pauses while the path is full and resumes as it empties.
#include <algorithm>
#include <cerrno>

#include "emulator/arrival.h"
#include "emulator/tcp_flow.h"

namespace nwemu {
namespace {


// What a direction holds, queued or on its delay line, before it stops
// reading from its sender: the window of the emulated path. All flows
// together hold no more than the program's memory budget. With a delay d
// it caps one connection at kStreamWindow / d (1 MiB over 20 ms: 400 Mbit/s).
constexpr std::size_t kStreamWindow = 1024 * 1024;
// Reads per wake-up before the other sockets get a turn.
constexpr int kReadsPerWake = 8;
// Behind a rate cap a read is one segment of about 2 ms of the link (at
// least 1000 bytes), so that a slow link delivers a steady trickle rather
// than a whole read buffer at once after a long silence.
constexpr std::size_t kMinSegment = 1000;

std::size_t SegmentSize(const wanscript::Impairment& impairment) {
  const std::uint64_t bps = impairment.rate.bitsPerSecond;
  if (bps == 0) return Engine::kScratchSize;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bps / 8 / 500, kMinSegment, Engine::kScratchSize));
}

bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

void TcpFlow::Watch(os::FlowSocket& socket) { WatchOf(&socket).Attach(socket, weak_from_this()); }

void TcpFlow::FollowInterest() {
  if (m_closed) return;
  m_clientWatch.Want(m_up.reading == Reading::kWaiting, m_down.writing);
  m_upstreamWatch.Want(m_down.reading == Reading::kWaiting, m_up.writing);
}

void TcpFlow::OnSocketReady(os::SocketWatch& watch, bool readable, bool writable, bool failed) {
  const auto self = shared_from_this();  // whatever the flow does, it ends it here
  Side& reader = &watch == &m_clientWatch ? m_up : m_down;  // reads from the socket
  Side& writer = &reader == &m_up ? m_down : m_up;          // writes to it
  if (readable && !m_closed && reader.reading == Reading::kWaiting) {
    reader.reading = Reading::kIdle;
    if (!reader.state.MayRead()) {
      // Ended meanwhile (a fault, the other side's reset): nothing to read.
    } else if (failed) {
      PeerGone(*reader.from, true);
    } else {
      OnReadable(reader);
    }
  }
  if (writable && !m_closed && writer.writing) {
    writer.writing = false;
    if (writer.state.Failed()) {
      // Gone meanwhile: nothing more goes to it.
    } else if (failed) {
      PeerGone(*writer.to, false);
    } else {
      Pump(writer);
    }
  }
  FollowInterest();
}

void TcpFlow::Read(Side& s) {
  if (s.reading != Reading::kIdle || !s.state.MayRead() || m_closed) return;
  s.reading = Reading::kWaiting;
  FollowInterest();
}

void TcpFlow::OnReadable(Side& s) {
  const std::size_t segment = SegmentSize(engine().Profile().At(s.direction, Now()));
  for (int i = 0; i < kReadsPerWake; ++i) {
    // Never more than the budget has room for: what is read may have to wait.
    std::size_t want = segment;
    if (const auto cut = m_faults.Limit(s.direction, &want); cut != ConnectionFaults::Cut::kNone) {
      return cut == ConnectionFaults::Cut::kReset ? Reset() : Admit(s, 0, End::kFin, Now());
    }
    auto& memory = engine().Memory();
    const std::size_t room = memory.TakeUpTo(want);
    if (room == 0) {
      s.reading = Reading::kPaused;
      MaybeResume(s, Now());
      return;
    }
    const Received got = ReceiveStamped(s.from->Handle(), engine().Scratch(), room);
    const std::size_t n = got.bytes > 0 ? static_cast<std::size_t>(got.bytes) : 0;
    if (room > n) memory.Release(room - n);  // what was read stays taken: Admit accounts for it
    if (got.bytes < 0) {
      if (os::WouldBlock(got.error)) break;
      PeerGone(*s.from, true);
      return;
    }
    if (got.bytes == 0) {
      // After a reset has been seen on the socket (by a write), its end
      // reads as an orderly one: it is still a reset.
      Admit(s, 0, s.state.EndIsReset() ? End::kReset : End::kFin, got.arrival);
      return;
    }
    Admit(s, n, End::kNone, got.arrival);
    if (m_closed || s.reading == Reading::kPaused || !s.state.MayRead()) return;
    // A short read has almost surely emptied the socket; the read interest
    // stays on (level-triggered), so anything that came since still wakes
    // us, without a read that finds nothing.
    if (n < room) break;
  }
  Read(s);
}

void TcpFlow::Admit(Side& s, std::size_t n, End end, Nanos arrived) {
  // The n bytes read are taken from the memory budget already: what leaves
  // at once, or is not kept, is handed back here.
  auto& memory = engine().Memory();
  if (end == End::kReset && s.state.ResetQueued()) return;
  auto& profile = engine().Profile();
  const Nanos now = Now();
  const Nanos arrival = std::max(arrived, s.notBefore);
  const auto& impairment = profile.At(s.direction, arrival);
  RateClock* link = LinkFor(engine(), s.direction, impairment, &s.clock);
  // The sender's end (FIN or reset) travels like a piece of no size, behind
  // the data.
  Verdict verdict = s.shaper.Admit(arrival, n, PieceKind::kStream, impairment, link, profile.RoundTrip(arrival));
  if (!m_faults.Pass(s.direction, n, end != End::kNone, &verdict.due)) {
    memory.Release(n);
    return Close();
  }
  if (verdict.lost) ++s.counters->lost;
  if (end != End::kNone) s.state.End(end == End::kReset);
  const char* data = engine().Scratch();
  std::size_t written = 0;
  const bool direct = end == End::kNone && s.queue.empty() && !s.writing && CanWrite(s) && verdict.due <= now;
  if (direct) {
    // Due at once with nothing ahead of it: straight from the read buffer.
    s.departure.Depart(std::max(verdict.due, s.readyAt), now);
    asio::error_code ec;
    written = s.to->WriteSome(data, n, ec);
    if (ec && !WouldBlock(ec)) {
      memory.Release(n);
      PeerGone(*s.to, false);
      return;
    }
    if (ec) written = 0;
    if (written > 0) memory.Release(written);
    s.counters->bytes += written;
    if (written == n) {
      ++s.counters->packets;
      return;
    }
  }
  Piece piece = Piece::Copy(verdict.due, data + written, n - written);
  piece.started = direct;
  piece.reset = end == End::kReset;
  s.queued += piece.size;
  s.counters->queueBytes += piece.size;
  s.queue.push_back(std::move(piece));
  if (end == End::kNone && (s.queued >= kStreamWindow || DirectionShaper::QueueFull(now, impairment, *link))) {
    s.reading = Reading::kPaused;
    MaybeResume(s, now);
  }
  Pump(s);
}

void TcpFlow::Pump(Side& s) {
  if (m_closed || s.state.Failed() || s.writing || !CanWrite(s)) return;
  const Nanos now = Now();
  while (!s.queue.empty()) {
    Piece& piece = s.queue.front();
    if (s.departure.Early(piece.due, now)) {
      ArmTimer(s, piece.due);
      break;
    }
    if (piece.reset) {
      DeliverReset(s);
      return;
    }
    if (piece.size == 0) {
      // The sender's end, passed on once everything before it is delivered;
      // a reset may follow it.
      DeliverFin(s);
      if (m_closed) return;
      continue;
    }
    if (!piece.started) {
      s.departure.Depart(std::max(piece.due, s.readyAt), now);
      piece.started = true;
    }
    asio::error_code ec;
    const std::size_t written = s.to->WriteSome(piece.data.get() + piece.offset, piece.size - piece.offset, ec);
    if (WouldBlock(ec)) {
      // Back-pressure: the receiver's window is full; the rest goes once it
      // takes more.
      s.writing = true;
      FollowInterest();
      break;
    }
    if (ec) {
      PeerGone(*s.to, false);
      return;
    }
    piece.offset += static_cast<std::uint32_t>(written);
    s.counters->bytes += written;
    if (piece.offset == piece.size) {
      ++s.counters->packets;
      s.queued -= piece.size;
      s.counters->queueBytes -= piece.size;
      engine().Memory().Release(piece.size);
      s.queue.pop_front();
    }
  }
  MaybeResume(s, now);
}

void TcpFlow::ArmTimer(Side& s, Nanos due) {
  if (s.departure.ArmedFor(due)) return;
  s.departure.Arm(due, m_closed, [self = shared_from_this(), &s] { self->Pump(s); });
}

void TcpFlow::MaybeResume(Side& s, Nanos now) {
  if (s.reading != Reading::kPaused || s.resumeArmed || m_closed || s.state.Failed()) return;
  if (s.queued >= kStreamWindow) return;  // resumes as deliveries leave
  const auto& impairment = engine().Profile().At(s.direction, now);
  const RateClock* link = LinkFor(engine(), s.direction, impairment, &s.clock);
  if (DirectionShaper::QueueFull(now, impairment, *link)) {
    // Resume once the link has worked its backlog below the queue limit.
    const Nanos at = link->WhenBacklogAtMost(impairment.rate.queueBytes, impairment.rate.bitsPerSecond) + 1000;
    s.resumeArmed = true;
    s.resume.expires_at(ToTimePoint(std::max(at, now + 1000)));
    s.resume.async_wait([self = shared_from_this(), &s](const asio::error_code& ec) {
      s.resumeArmed = false;
      if (ec || self->m_closed) return;
      self->MaybeResume(s, Now());
    });
    return;
  }
  if (engine().Memory().Room() == 0) {
    // Woken once other flows' deliveries have freed some.
    if (s.memoryWait) return;
    s.memoryWait = true;
    engine().Memory().WaitForRoom(engine().Io().get_executor(), [weak = weak_from_this(), &s] {
      const auto self = weak.lock();
      if (!self) return;
      s.memoryWait = false;
      self->MaybeResume(s, Now());
    });
    return;
  }
  s.reading = Reading::kIdle;
  Read(s);
}

}  // namespace nwemu
