// Link, address and route set-up through raw rtnetlink messages, in the
// network namespace of the calling thread. The ioctls that do the same are
// refused inside a user namespace; rtnetlink is not.
#pragma once

#include <cstdint>
#include <string>

namespace nwemu {

class Netlink {
 public:
  Netlink() = default;
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Opens the socket; false with the reason.
  bool Open(std::string* error);
  // Brings link `index` up with `txQueue` packets of transmit queue (0:
  // leave it).
  bool LinkUp(int index, std::uint32_t txQueue, std::string* error);
  // Adds `address`/`prefix` (4 or 16 bytes of `family`) to link `index`.
  bool AddAddress(int index, int family, const void* address, int prefix, std::string* error);
  // A default route of `family` through link `index`.
  bool AddDefaultRoute(int index, int family, std::string* error);

 private:
  bool Exchange(void* message, std::size_t length, const char* what, std::string* error);
  int m_fd = -1;
  std::uint32_t m_sequence = 0;
};

}  // namespace nwemu
