// The packet network's socket requests: the readers on hand-made bytes (the
// layout is the contract), each form read back as written, and descriptors
// over a Unix socket pair, none left open unseen.
#include "channel/socket_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "channel/descriptor_passing.h"
#endif

namespace {

TEST(SocketRequests, RequestsAreThreeBytesAndReadBackAsWritten) {
  // The version is the byte 4 or 6, not its digit. The hex escape ends before t or u, since
  // neither is a hex digit.
  for (const auto& [version, stream, bytes] : {std::tuple{4, true, std::string("N\x04t", 3)},
                                               std::tuple{6, false, std::string("N\x06u", 3)}}) {
    const auto encoded = nwchan::EncodeSocketRequest({version, stream});
    EXPECT_EQ(std::string(encoded.data(), encoded.size()), bytes);
    // Both fields start out wrong, so a decoder that left one unwritten would fail.
    nwchan::SocketRequest read{0, !stream};
    ASSERT_TRUE(nwchan::DecodeSocketRequest(bytes.data(), bytes.size(), &read));
    EXPECT_EQ(read.ipVersion, version);
    EXPECT_EQ(read.stream, stream);
  }
}

TEST(SocketRequests, AnythingButAWholeRequestIsRefused) {
  // In turn: a version other than 4 or 6, an unknown kind, a wrong tag, one byte short, one byte
  // too many, and nothing at all.
  for (const std::string& bad : {std::string("N\x05t", 3), std::string("N\x04x", 3), std::string("X\x04t", 3),
                                 std::string("N\x04", 2), std::string("N\x04tt", 4), std::string()}) {
    nwchan::SocketRequest read;
    EXPECT_FALSE(nwchan::DecodeSocketRequest(bad.data(), bad.size(), &read)) << bad;
  }
}

TEST(SocketRequests, AnswersCarryTheirErrnoAndOnlyWholeOnesAreRead) {
  // Zero, an ordinary value, a negative one and the largest 32-bit one: the number passes through
  // unchanged, with no range check.
  for (const std::int32_t error : {0, 22, -1, 0x7fffffff}) {
    const auto answer = nwchan::EncodeSocketAnswer(error);
    EXPECT_EQ(answer[0], 'R');
    std::int32_t read = 12345;
    ASSERT_TRUE(nwchan::DecodeSocketAnswer(answer.data(), answer.size(), &read));
    EXPECT_EQ(read, error);
    EXPECT_FALSE(nwchan::DecodeSocketAnswer(answer.data(), answer.size() - 1, &read));
  }
  // The length is right and the tag is a request's, so only the tag can be refused. The explicit 5
  // keeps the NULs.
  const std::string other("N\0\0\0\0", 5);
  std::int32_t read = 7;
  EXPECT_FALSE(nwchan::DecodeSocketAnswer(other.data(), other.size(), &read));
  EXPECT_EQ(read, 7) << "nothing is written for a refused answer";
}

#ifndef _WIN32
// Descriptors open in this process, counted by probing; for leak checks.
int OpenDescriptors() {
  int open = 0;
  // F_GETFD fails on a number that is not open and changes nothing on one that is. Descriptors
  // from 1024 up are not counted.
  for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return open;
}

TEST(DescriptorPassing, EachSentOneComesCloseOnExecAndNoneLeaks) {
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one receive takes exactly one send.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  // Counted with the pair already open; the second count comes before the pair is closed, so the
  // two must be equal.
  const int before = OpenDescriptors();
  for (int sent : {0, 1, 2}) {
    // Two are opened in every round, but only the first `sent` of them are passed.
    int fds[2] = {::dup(0), ::dup(0)};
    const char text[] = "hi";
    ASSERT_TRUE(nwchan::SendWithFds(pair[0], text, sizeof text, fds, sent));
    // The sender's copies can go before the receive: the kernel holds its own references to
    // descriptors in flight.
    for (int fd : fds) ::close(fd);
    char got[8];
    int received[2] = {-1, -1};
    // Starts at -1, so that a message without descriptors must write the 0.
    int count = -1;
    // Three bytes, as sizeof counts the closing NUL.
    EXPECT_EQ(nwchan::ReceiveWithFds(pair[1], got, sizeof got, received, &count), static_cast<ssize_t>(sizeof text));
    EXPECT_EQ(count, sent);
    for (int i = 0; i < count; ++i) {
      EXPECT_NE(::fcntl(received[i], F_GETFD) & FD_CLOEXEC, 0) << "received descriptors are close-on-exec";
      ::close(received[i]);
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(DescriptorPassing, NothingWaitingIsNoMessageWhenAskedNotToWait) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  char got[8];
  int received[2];
  int count = -1;
  // Nothing was sent, so without MSG_DONTWAIT this call would block for good.
  EXPECT_EQ(nwchan::ReceiveWithFds(pair[1], got, sizeof got, received, &count, MSG_DONTWAIT), -1);
  // The count is set even on failure, so a caller that loops over it never touches the unset
  // entries of received.
  EXPECT_EQ(count, 0);
  ::close(pair[0]);
  ::close(pair[1]);
}
#endif

}  // namespace
