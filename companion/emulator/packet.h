// What the packet path needs to know of an IP packet read from a TUN device:
// its version, addresses, transport protocol, ports and TCP flags, and where
// its transport payload starts. Pure byte parsing with no OS calls, so that
// the fuzz target and the tests drive it with any bytes at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nwemu {

enum class Transport : std::uint8_t { kOther, kTcp, kUdp, kIcmp };

// TCP header flags as they appear on the wire.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

struct PacketInfo {
  int version = 0;                     // 4 or 6
  std::array<std::uint8_t, 16> source{};       // IPv4 in the first 4 bytes
  std::array<std::uint8_t, 16> destination{};
  Transport transport = Transport::kOther;
  bool fragment = false;               // not the first fragment: no ports
  std::uint16_t sourcePort = 0;        // TCP and UDP only
  std::uint16_t destinationPort = 0;
  std::uint8_t tcpFlags = 0;
  std::size_t payloadOffset = 0;       // start of the transport payload
  std::size_t length = 0;              // the packet's own length (may be less than read)

  // A TCP segment that opens a connection (SYN without ACK).
  bool OpensTcp() const { return transport == Transport::kTcp && (tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn; }
};

// Why a packet is refused; kOk when it parsed.
enum class ParseResult { kOk, kTooShort, kBadVersion, kBadHeader, kBadLength };

// Reads the headers of the packet in `data[0, size)`. A truncated transport
// header leaves the ports at 0 and the packet still valid: it is forwarded
// as it is, like any packet the path does not look into.
ParseResult ParsePacket(const std::uint8_t* data, std::size_t size, PacketInfo* info);

// Flips bit `bit` (counted modulo the payload's bits) of the transport
// payload, or of the last byte when there is none, leaving every checksum
// as it was so that the receiving stack drops the packet as a damaged one.
void CorruptPacket(std::uint8_t* data, const PacketInfo& info, std::uint64_t bit);

}  // namespace nwemu
