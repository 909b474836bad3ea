/*
 * Runs the receiving ends of the benchmark's traffic in the benchmark's own process: a TCP accept
 * loop with a detached thread per connection, an echo handler and a byte-counting handler to run
 * on it, and a UDP receiver thread. A handler gets a bare descriptor and returns when the peer
 * closes or breaks the protocol; closing the descriptor is left to the server. Counts reach the
 * measuring thread through ByteMeter and UdpSink, which take them in only between Start and Stop,
 * or Begin and End, under a mutex.
 */
#include "upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nwbench {

TcpServer::TcpServer(Fd listening, Handler handler)
    : m_listening(std::move(listening)), m_handler(std::move(handler)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(m_listening.Get(), static_cast<sockaddr*>(static_cast<void*>(&address)), &length);
  // For a socket of any other family the port stays 0.
  if (address.ss_family == AF_INET) {
    const auto* v4 = static_cast<const sockaddr_in*>(static_cast<const void*>(&address));
    m_port = ntohs(v4->sin_port);
  }
  // Started last, because the loop uses the socket and the handler at once.
  m_acceptor = std::thread([this] { AcceptLoop(); });
}

// The order matters. Joining the acceptor first means no descriptor can enter m_open any more; the
// shutdown then wakes handlers blocked on their sockets; the wait lasts until each Serve has taken
// its descriptor out, since those detached threads still use this object's members.
TcpServer::~TcpServer() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_acceptor.join();
  std::unique_lock<std::mutex> lock(m_mutex);
  for (const int fd : m_open) ::shutdown(fd, SHUT_RDWR);
  m_idle.wait(lock, [this] { return m_open.empty(); });
}

void TcpServer::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) return;
    }
    pollfd pfd{m_listening.Get(), POLLIN, 0};
    // The 50 ms limit bounds how long the destructor waits for m_stopping to be noticed. A timeout
    // and a failed poll both lead back to that check.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listening.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetNoDelay(fd);
    // The descriptor is entered before its thread exists, so the erase in Serve finds it and the
    // destructor can shut it down.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(fd);
    std::thread([this, fd] { Serve(fd); }).detach();
  }
}

void TcpServer::Serve(int fd) {
  // Runs without the lock, or one connection would hold up all the others and the acceptor.
  m_handler(fd);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Closed under the lock, so that the destructor never shuts down a number
  // that was handed out again.
  ::close(fd);
  m_open.erase(fd);
  if (m_open.empty()) m_idle.notify_all();
}

void ServeEcho(int fd) {
  std::vector<unsigned char> message(kEchoMaxSize);
  for (;;) {
    if (!ReadFull(fd, message.data(), kEchoHeaderSize)) return;
    EchoHeader header;
    std::memcpy(&header, message.data(), kEchoHeaderSize);
    // The size counts the header too. The lower bound keeps the subtraction below from wrapping,
    // the upper one keeps the read inside the buffer: a size of 100 reads 68 more bytes at offset
    // 32, a size of 32 reads none.
    if (header.size < kEchoHeaderSize || header.size > kEchoMaxSize) return;
    if (!ReadFull(fd, message.data() + kEchoHeaderSize, header.size - kEchoHeaderSize)) return;
    header.upstreamReceive = MonotonicNs();
    header.upstreamSend = MonotonicNs();
    // Only the two upstream stamps have changed, so the client gets its own sequence and
    // clientSend back, with the filler as it sent it.
    std::memcpy(message.data(), &header, kEchoHeaderSize);
    if (!WriteFull(fd, message.data(), header.size)) return;
  }
}

void ByteMeter::Start(std::uint32_t phase, std::int64_t start, double seconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_phase = phase;
  m_snapshot = Snapshot{};
  m_snapshot.start = start;
  // The extra bucket takes the remainder of a length that is no multiple of 10 ms: 8 s gives 801
  // buckets.
  m_snapshot.buckets.assign(static_cast<std::size_t>(seconds * 1e9 / kBucketNs) + 1, 0);
  m_running = true;
}

void ByteMeter::Add(std::uint32_t phase, std::int64_t now, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The comparison with start also keeps the index below from being computed from a negative
  // difference.
  if (!m_running || phase != m_phase || now < m_snapshot.start) return;
  const auto index = static_cast<std::size_t>((now - m_snapshot.start) / kBucketNs);
  // An arrival past the last bucket is left out of the total and firstArrival as well, so the
  // total stays the sum of the buckets.
  if (index >= m_snapshot.buckets.size()) return;
  if (m_snapshot.firstArrival == 0) m_snapshot.firstArrival = now;
  m_snapshot.buckets[index] += bytes;
  m_snapshot.total += bytes;
}

ByteMeter::Snapshot ByteMeter::Stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_running = false;
  // With m_running cleared under the same lock, Add does not touch the moved-from snapshot; Start
  // puts a new one in its place.
  return std::move(m_snapshot);
}

void ServeSink(int fd, ByteMeter* meter) {
  std::uint32_t phase = 0;
  // The number is read as raw bytes in the host's order, as RunBulk writes it. These four bytes
  // are not metered.
  if (!ReadFull(fd, &phase, sizeof phase)) return;
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The whole read is booked at the time it returned, so up to 256 KiB can land in one bucket.
    meter->Add(phase, MonotonicNs(), static_cast<std::uint64_t>(n));
  }
}

UdpSink::UdpSink(Fd socket) : m_socket(std::move(socket)) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(m_socket.Get(), static_cast<sockaddr*>(static_cast<void*>(&address)), &length);
  m_port = ntohs(address.sin_port);
  m_receiver = std::thread([this] { ReceiveLoop(); });
}

UdpSink::~UdpSink() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_receiver.join();
}

void UdpSink::Begin(std::uint32_t phase, std::uint32_t count, bool keepSamples) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_receipt = UdpReceipt{};
  m_receipt.count = count;
  m_receipt.seen.assign(count, 0);
  // Reserved up front so that the receiver need not reallocate in the middle of a phase.
  if (keepSamples) m_receipt.oneWayUs.reserve(count);
  m_phase = phase;
  m_keepSamples = keepSamples;
  m_highest = 0;
  m_any = false;
  m_active = true;
}

UdpReceipt UdpSink::End() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_active = false;
  return std::move(m_receipt);
}

void UdpSink::ReceiveLoop() {
  constexpr unsigned kBatch = 64;
  constexpr std::size_t kSlot = 2048;
  // One slot per message of a batch. A datagram longer than a slot is cut to 2048 bytes, and
  // msg_len then gives the cut length.
  std::vector<unsigned char> buffers(kBatch * kSlot);
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) return;
    }
    pollfd pfd{m_socket.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    for (unsigned i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers.data() + i * kSlot, kSlot};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Takes whatever is queued, up to 64 datagrams, without waiting for a full batch.
    const int n = ::recvmmsg(m_socket.Get(), messages, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    // One stamp serves the whole batch, so a datagram's time on its way includes its wait in the
    // socket's queue.
    const std::int64_t now = MonotonicNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < n; ++i) {
      const auto slot = static_cast<std::size_t>(i);
      DatagramHeader header;
      // Between phases the socket is still drained, but what arrives is dropped uncounted.
      if (!m_active) continue;
      if (messages[i].msg_len < kDatagramHeaderSize) {
        ++m_receipt.foreign;
        continue;
      }
      std::memcpy(&header, buffers.data() + slot * kSlot, kDatagramHeaderSize);
      // The second test also guards the index into seen, which has one entry per expected number.
      if (header.phase != m_phase || header.sequence >= m_receipt.count) {
        ++m_receipt.foreign;
        continue;
      }
      std::uint8_t& seen = m_receipt.seen[header.sequence];
      if (seen != 0) {
        ++m_receipt.duplicates;
        continue;
      }
      seen = 1;
      ++m_receipt.received;
      if (m_receipt.firstArrival == 0) m_receipt.firstArrival = now;
      m_receipt.lastArrival = now;
      m_receipt.bytes += messages[i].msg_len;
      // For arrivals 0, 1, 3, 2, 4 only the 2 counts as reordered, because the highest number so
      // far is 3. Duplicates never get here. m_any tells "nothing yet" from a highest number of 0.
      if (m_any && header.sequence < m_highest) ++m_receipt.reordered;
      m_highest = m_any ? std::max(m_highest, header.sequence) : header.sequence;
      m_any = true;
      // Held at 0 because a negative difference would become a huge value in the unsigned cast.
      const std::int64_t oneWay = std::max<std::int64_t>(0, now - header.clientSend);
      m_receipt.oneWayNs.Record(static_cast<std::uint64_t>(oneWay));
      if (m_keepSamples) m_receipt.oneWayUs.push_back(static_cast<double>(oneWay) / 1e3);
    }
  }
}

}  // namespace nwbench
