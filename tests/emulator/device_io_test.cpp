// The packet path's batched device I/O, through io_uring and a system call a
// packet alike, with a packet-mode pipe (reads whole packets, as a TUN
// does) and a datagram socket pair standing in for the devices.
#include "emulator/device_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace nwemu {
namespace {

// Owns both descriptors, with -1 for none. A test that closes one itself must set it to -1, or the
// destructor would close that number again, which by then may belong to another file.
struct Fds {
  int read = -1, write = -1;
  ~Fds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

void PacketPipe(Fds* fds) {
  int p[2];
  // O_DIRECT puts the pipe in packet mode: a read returns what one write put in. An ordinary pipe
  // could hand over "one" and "two!" as a single run of bytes.
  ASSERT_EQ(::pipe2(p, O_DIRECT | O_NONBLOCK | O_CLOEXEC), 0);
  fds->read = p[0];
  fds->write = p[1];
}

// Both ends of a socket pair can send and receive. The tests use this one the other way round from
// the pipe: DeviceIo writes to `read`, and the test reads what arrived from `write`.
void DatagramPair(Fds* fds) {
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p), 0);
  fds->read = p[0];
  fds->write = p[1];
}

// Copies the packet, so the text stays good when a later Read fills the buffers again.
std::string Text(DeviceIo& io, int i) { return std::string(reinterpret_cast<char*>(io.Packet(i)), io.Length(i)); }

class DeviceIoTest : public ::testing::TestWithParam<DeviceIo::Mode> {};

TEST_P(DeviceIoTest, AReadTakesWhatTheDeviceHoldsInOrderAndStopsWhereItIsEmpty) {
  Fds device;
  PacketPipe(&device);
  const std::vector<std::string> sent{"one", "two!", "three", "4", "five five"};
  for (const auto& p : sent) ASSERT_EQ(::write(device.write, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  DeviceIo io(GetParam());
  // Eight are asked for and five are there. The descriptor does not block, so the batch ends at
  // the empty device instead of waiting for three more.
  ASSERT_EQ(io.Read(device.read, 8), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Text(io, i), sent[static_cast<std::size_t>(i)]);
  EXPECT_EQ(io.Read(device.read, 8), 0) << "nothing is left";
  ASSERT_EQ(::write(device.write, "six", 3), 3);
  ASSERT_EQ(io.Read(device.read, 8), 1);
  EXPECT_EQ(Text(io, 0), "six");
}

TEST_P(DeviceIoTest, AReadTakesNoMoreThanItAsksFor) {
  Fds device;
  PacketPipe(&device);
  for (char c = 'a'; c <= 'e'; ++c) ASSERT_EQ(::write(device.write, &c, 1), 1);
  DeviceIo io(GetParam());
  ASSERT_EQ(io.Read(device.read, 2), 2);
  EXPECT_EQ(Text(io, 1), "b");
  // The three packets left by the first read come now, and their indexes start again at 0.
  ASSERT_EQ(io.Read(device.read, 64), 3);
  EXPECT_EQ(Text(io, 0), "c");
  EXPECT_EQ(Text(io, 2), "e");
}

TEST_P(DeviceIoTest, AGoneDeviceReadsAsMinusOne) {
  Fds device;
  PacketPipe(&device);
  DeviceIo io(GetParam());
  // An error is told apart from an empty device, which reads as 0.
  EXPECT_EQ(io.Read(device.write, 4), -1) << "the write end cannot be read";
}

// A packet read stays as it was while the next batch is read, so that its
// write can go with that batch's submission.
TEST_P(DeviceIoTest, WritesOfOneBatchGoOutWhileTheNextIsReadAndAreCountedOnceMade) {
  Fds in, out;
  PacketPipe(&in);
  DatagramPair(&out);
  DeviceIo io(GetParam());
  DirectionCounters counters;
  for (const char* p : {"first", "second"}) ASSERT_GT(::write(in.write, p, std::strlen(p)), 0);
  ASSERT_EQ(io.Read(in.read, 4), 2);
  for (int i = 0; i < 2; ++i) io.Write(out.read, reinterpret_cast<char*>(io.Packet(i)), io.Length(i), &counters);
  for (const char* p : {"third", "fourth"}) ASSERT_GT(::write(in.write, p, std::strlen(p)), 0);
  // Asks the object, not the test's parameter, whether a ring is in use. Without one, Write makes
  // its system call at once and nothing is queued.
  if (io.Ring()) {
    EXPECT_EQ(counters.packets, 0u) << "queued, not yet written";
    EXPECT_EQ(io.Queued(), 2u);
  }
  ASSERT_EQ(io.Read(in.read, 4), 2);
  EXPECT_EQ(io.Queued(), 0u) << "the read submitted the writes";
  EXPECT_EQ(counters.packets, 2u);
  // "first" and "second" are 5 + 6 = 11 bytes.
  EXPECT_EQ(counters.bytes, 11u);
  char buffer[64];
  std::vector<std::string> arrived;
  ssize_t n;
  while ((n = ::read(out.write, buffer, sizeof buffer)) > 0) arrived.emplace_back(buffer, static_cast<std::size_t>(n));
  // The third and fourth packets were read in the same submission, so the right text here shows
  // that they did not land in the buffers still being written from.
  EXPECT_EQ(arrived, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Text(io, 0), "third");
  EXPECT_EQ(Text(io, 1), "fourth");
}

// A lone packet is not held back for a batch that does not come: its write
// is made at once; writes after Batch wait for the Flush (with a ring).
TEST_P(DeviceIoTest, ALonePacketsWriteIsMadeAtOnceAndBatchHoldsWritesForTheFlush) {
  Fds in, out;
  PacketPipe(&in);
  DatagramPair(&out);
  DeviceIo io(GetParam());
  DirectionCounters counters;
  ASSERT_EQ(::write(in.write, "lone", 4), 4);
  // A read that asks for a single packet starts no batch, so the write below goes straight out.
  ASSERT_EQ(io.Read(in.read, 1), 1);
  io.Write(out.read, reinterpret_cast<char*>(io.Packet(0)), io.Length(0), &counters);
  EXPECT_EQ(counters.packets, 1u) << "written at once";
  EXPECT_EQ(io.Queued(), 0u);
  io.Batch();
  io.Write(out.read, "a", 1, &counters);
  io.Write(out.read, "b", 1, &counters);
  EXPECT_EQ(io.Queued(), io.Ring() ? 2u : 0u);
  io.Flush();
  EXPECT_EQ(counters.packets, 3u);
  io.Write(out.read, "c", 1, &counters);
  EXPECT_EQ(counters.packets, 4u) << "the flush ended the batch";
  char buffer[8];
  std::string arrived;
  ssize_t n;
  while ((n = ::read(out.write, buffer, sizeof buffer)) > 0) arrived += std::string(buffer, 1);
  // One character of each datagram is kept, so "lone" adds its "l", and the string shows the order
  // of all four writes.
  EXPECT_EQ(arrived, "labc");
}

TEST_P(DeviceIoTest, AKeptBufferIsWrittenFromAtTheFlushAndAWriteRefusedIsDropped) {
  Fds out;
  DatagramPair(&out);
  DeviceIo io(GetParam());
  DirectionCounters counters;
  io.Batch();
  auto kept = std::make_unique<char[]>(4);
  std::memcpy(kept.get(), "kept", 4);
  io.Write(out.read, kept.get(), 4, &counters);
  // Keep comes after Write and takes over the buffer, which the queued write still points into.
  // Moving the unique_ptr leaves the bytes at the same address.
  io.Keep(std::move(kept));
  io.Flush();
  char buffer[8];
  ASSERT_EQ(::read(out.write, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "kept");
  ::close(out.write);
  out.write = -1;
  io.Batch();
  io.Write(out.read, "lost", 4, &counters);  // the peer has gone
  io.Flush();
  // The count is still 1 from the first write: a refused write goes to `dropped` and not to
  // `packets`.
  EXPECT_EQ(counters.packets, 1u);
  EXPECT_EQ(counters.dropped, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceIoTest, ::testing::Values(DeviceIo::Mode::kRing, DeviceIo::Mode::kPlain),
                         [](const auto& mode) { return mode.param == DeviceIo::Mode::kRing ? "Ring" : "Plain"; });

}  // namespace
}  // namespace nwemu
