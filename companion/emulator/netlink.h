// Link, address and route set-up through raw rtnetlink messages, in the
// network namespace of the calling thread. The ioctls that do the same are
// refused inside a user namespace; rtnetlink is not. Requests are queued
// and sent to the kernel in one message, which answers each in order: one
// round trip into the kernel for a whole network's set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nwemu {

class Netlink {
 public:
  Netlink() = default;
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Opens the socket; false with the reason.
  bool Open(std::string* error);
  // The index of the link called `name`, 0 when there is none.
  int Index(const char* name) const;

  // The requests below are queued, to be sent by Commit. One marked
  // `optional` may fail without failing the batch (IPv6 on a kernel
  // without it).

  // Sets link `index`'s transmit queue to `packets`. Before the link is up:
  // changing it on a running link stops and restarts its queue, which waits
  // for an RCU grace period.
  void SetTxQueue(int index, std::uint32_t packets);
  // Brings link `index` up.
  void LinkUp(int index);
  // Lets link `index` forward IPv4 packets, as a router's interface does
  // (for that link alone, unlike the namespace-wide setting).
  void ForwardIpv4(int index);
  // Adds `address`/`prefix` (4 or 16 bytes of `family`) to link `index`.
  void AddAddress(int index, int family, const void* address, int prefix, bool optional = false);
  // A default route of `family` through link `index`.
  void AddDefaultRoute(int index, int family, bool optional = false);

  // Sends every queued request at once and reads every answer. False with
  // the first required request's failure; `optionalFailed` (may be null)
  // says whether an optional one failed. The queue is empty afterwards.
  bool Commit(std::string* error, bool* optionalFailed = nullptr);

 private:
  struct Pending {
    std::uint32_t sequence;
    const char* what;
    bool optional;
    bool answered;
    int error;
  };
  // Appends a request of `type` whose body is `body` bytes long; returns it
  // for the attributes to follow.
  char* Begin(std::uint16_t type, int flags, std::size_t body, const char* what, bool optional);
  void Attribute(std::uint16_t type, const void* data, std::size_t length);
  // Opens an attribute that holds others; Close sets its length.
  std::size_t Nest(std::uint16_t type);
  void Close(std::size_t nest);
  int m_fd = -1;
  std::uint32_t m_sequence = 0;
  std::vector<char> m_batch;
  std::size_t m_current = 0;  // where the request being built starts
  std::vector<Pending> m_pending;
};

}  // namespace nwemu
