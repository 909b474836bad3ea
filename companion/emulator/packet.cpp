/*
 * Turns raw IP bytes into a PacketInfo, and can later damage a packet at the place that PacketInfo
 * names. ParsePacket clears the result and picks a reader by the version nibble; the reader checks
 * the lengths, finds the transport header and leaves it to ReadTransport. From there on the limit
 * is the length the packet states for itself, not the number of bytes read.
 */
#include "emulator/packet.h"

#include <algorithm>
#include <cstring>

namespace nwemu {
namespace {

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoIcmp6 = 58;

// Ports, flags and the payload's start of a transport header at `offset`.
void ReadTransport(const std::uint8_t* data, std::size_t length, std::size_t offset, std::uint8_t protocol,
                   PacketInfo* info) {
  // Stands for whatever is not looked into further: a later fragment, a truncated header or an
  // unknown protocol.
  info->payloadOffset = offset;
  switch (protocol) {
    case kProtoTcp:
      info->transport = Transport::kTcp;
      if (info->fragment || length < offset + 20) return;
      info->sourcePort = Read16(data + offset);
      info->destinationPort = Read16(data + offset + 2);
      info->tcpFlags = data[offset + 13];
      // The upper nibble counts 32-bit words: 0x80 gives 8 * 4 = 32 bytes, options included. A
      // header said to run past the packet is cut to its end, leaving no payload.
      info->payloadOffset = std::min(length, offset + static_cast<std::size_t>(data[offset + 12] >> 4) * 4);
      return;
    case kProtoUdp:
      info->transport = Transport::kUdp;
      if (info->fragment || length < offset + 8) return;
      info->sourcePort = Read16(data + offset);
      info->destinationPort = Read16(data + offset + 2);
      info->payloadOffset = offset + 8;
      return;
    case kProtoIcmp:
    case kProtoIcmp6:
      info->transport = Transport::kIcmp;
      return;
    default:
      info->transport = Transport::kOther;
      return;
  }
}

ParseResult ParseV4(const std::uint8_t* data, std::size_t size, PacketInfo* info) {
  if (size < 20) return ParseResult::kTooShort;
  const std::size_t headerLength = static_cast<std::size_t>(data[0] & 0x0f) * 4;
  const std::size_t total = Read16(data + 2);
  if (headerLength < 20) return ParseResult::kBadHeader;
  // Extra bytes after the packet are accepted and ignored; a packet longer than what was read is
  // not.
  if (total < headerLength || total > size) return ParseResult::kBadLength;
  info->version = 4;
  info->length = total;
  std::memcpy(info->source.data(), data + 12, 4);
  std::memcpy(info->destination.data(), data + 16, 4);
  // The mask drops the flag bits and keeps the offset, so a first fragment (offset 0, more to
  // follow) still has its ports read.
  info->fragment = (Read16(data + 6) & 0x1fff) != 0;
  ReadTransport(data, total, headerLength, data[9], info);
  return ParseResult::kOk;
}

bool IsV6Extension(std::uint8_t next) {
  // hop-by-hop, routing, destination options; fragments are handled apart
  return next == 0 || next == 43 || next == 60;
}

ParseResult ParseV6(const std::uint8_t* data, std::size_t size, PacketInfo* info) {
  if (size < 40) return ParseResult::kTooShort;
  // Unlike IPv4's total, this field leaves out the fixed header: 20 means a packet of 60 bytes.
  const std::size_t total = 40 + static_cast<std::size_t>(Read16(data + 4));
  if (total > size) return ParseResult::kBadLength;
  info->version = 6;
  info->length = total;
  std::memcpy(info->source.data(), data + 8, 16);
  std::memcpy(info->destination.data(), data + 24, 16);
  std::uint8_t next = data[6];
  std::size_t offset = 40;
  // A bounded walk: each extension header is at least 8 bytes, so no more
  // than a packet's worth of them, and never past its end.
  while (offset < total) {
    if (IsV6Extension(next)) {
      if (total < offset + 8) return ParseResult::kBadHeader;
      // The length byte counts 8-byte units after the first: 0 gives 8 bytes, 2 gives 24.
      const std::size_t extension = (static_cast<std::size_t>(data[offset + 1]) + 1) * 8;
      next = data[offset];
      offset += extension;
    } else if (next == 44) {  // fragment header: 8 bytes
      if (total < offset + 8) return ParseResult::kBadHeader;
      if ((Read16(data + offset + 2) & 0xfff8) != 0) info->fragment = true;
      next = data[offset];
      offset += 8;
    } else {
      break;
    }
  }
  // The loop checked only an extension's first 8 bytes, so its stated length can overshoot. Ending
  // exactly at the total is accepted, with no transport header left to read.
  if (offset > total) return ParseResult::kBadHeader;
  ReadTransport(data, total, offset, next, info);
  return ParseResult::kOk;
}

}  // namespace

ParseResult ParsePacket(const std::uint8_t* data, std::size_t size, PacketInfo* info) {
  *info = PacketInfo{};
  if (size < 1) return ParseResult::kTooShort;
  switch (data[0] >> 4) {
    case 4:
      return ParseV4(data, size, info);
    case 6:
      return ParseV6(data, size, info);
    default:
      return ParseResult::kBadVersion;
  }
}

void CorruptPacket(std::uint8_t* data, const PacketInfo& info, std::uint64_t bit) {
  if (info.length == 0) return;
  // Falling back to the last byte keeps at least 8 bits to choose from, so the modulo below never
  // divides by zero.
  const std::size_t start = info.payloadOffset < info.length ? info.payloadOffset : info.length - 1;
  const std::size_t bits = (info.length - start) * 8;
  // With length 60 and start 40 there are 160 bits: bit 170 becomes 10, which flips bit 2 of byte
  // 41.
  const std::uint64_t at = bit % bits;
  data[start + at / 8] ^= static_cast<std::uint8_t>(1u << (at % 8));
}

}  // namespace nwemu
