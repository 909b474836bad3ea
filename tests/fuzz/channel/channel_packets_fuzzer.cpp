// libFuzzer target for what the host reads from its emulation program: the
// input is read as the text of a ready packet (its route lines) and as an ack
// packet (tag, count, status, reply).
//
// A route that is read must write back to a line that reads as the same
// route; an ack is taken exactly when its length and tag make one, and its
// reply is the rest of the packet. Anything else aborts, so that libFuzzer
// keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/packets.h"
#include "channel/protocol.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "channel packets fuzzer: %s\n", what);
  std::abort();
}

void CheckRoutes(std::string_view text) {
  for (const nwchan::BoundRoute& route : nwchan::ParseReadyRoutes(text)) {
    if (route.name.empty() || route.name.find_first_of(" \n") != std::string::npos) Finding("a route name with a gap");
    if (route.protocol != "tcp" && route.protocol != "udp") Finding("a protocol other than tcp or udp");
    if (route.address.empty() || route.address.find_first_of(" \n") != std::string::npos)
      Finding("an address with a gap");
    // The reader takes what stands between brackets as it is (the host's
    // address lookup judges it later), so a bracket opening the address is
    // written in the bracketed form too.
    const bool v6 = route.address.find(':') != std::string::npos || route.address.front() == '[';
    const std::string line = "route " + route.name + " " + route.protocol + " " +
                             (v6 ? "[" + route.address + "]" : route.address) + ":" + std::to_string(route.port);
    const auto again = nwchan::ParseReadyRoutes(line);
    if (again.size() != 1 || !(again[0] == route)) Finding("a route that does not read back from its line");
  }
}

void CheckAck(const std::uint8_t* data, std::size_t size) {
  nwchan::Ack ack;
  ack.reply = "left over";
  const char* packet = reinterpret_cast<const char*>(data);
  const bool read = nwchan::ParseAck(packet, size, &ack);
  const bool wellFormed = size > 0 && packet[0] == nwchan::kAck && (size == 9 || size >= nwchan::kAckHeader);
  if (read != wellFormed) Finding(read ? "a malformed ack was read" : "a well-formed ack was refused");
  if (!read) return;
  std::uint64_t count = 0;
  std::memcpy(&count, packet + 1, sizeof count);
  if (ack.count != count) Finding("the ack's count is not its bytes 1 to 8");
  if (size == 9) {
    if (ack.status != 0 || !ack.reply.empty()) Finding("a 9-byte ack with a status or reply");
    return;
  }
  std::int32_t status = 0;
  std::memcpy(&status, packet + 9, sizeof status);
  if (ack.status != status) Finding("the ack's status is not its bytes 9 to 12");
  if (ack.reply != std::string_view(packet + nwchan::kAckHeader, size - nwchan::kAckHeader))
    Finding("the ack's reply is not the rest of the packet");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckRoutes(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckAck(data, size);
  return 0;
}
