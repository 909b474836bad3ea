// libFuzzer target: one input is one read from a TUN device. The parser must
// accept or refuse it without reading past it, and for a packet it accepts,
// every offset it reports must lie within the packet; a corruption must
// change exactly one bit, inside the packet's own length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emulator/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer sees any read past it.
  std::vector<std::uint8_t> packet(data, data + size);
  nwemu::PacketInfo info;
  if (nwemu::ParsePacket(packet.data(), packet.size(), &info) != nwemu::ParseResult::kOk) return 0;
  if (info.length > size || info.payloadOffset > info.length) std::abort();
  if (info.version != 4 && info.version != 6) std::abort();
  if (info.length == 0) return 0;
  const std::vector<std::uint8_t> before = packet;
  std::uint64_t bit = 0;
  for (std::size_t i = 0; i < 8 && i < size; ++i) bit = bit << 8 | data[i];
  nwemu::CorruptPacket(packet.data(), info, bit);
  int flipped = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (packet[i] != before[i] && i >= info.length) std::abort();
    flipped += __builtin_popcount(static_cast<unsigned>(packet[i] ^ before[i]));
  }
  if (flipped != 1) std::abort();
  return 0;
}
