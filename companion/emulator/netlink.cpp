#include "emulator/netlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nwemu {
namespace {

// The kernel's alignment of messages and attributes (the header's macros
// are written with C casts).
constexpr std::size_t Align(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
constexpr std::size_t kHeader = Align(sizeof(nlmsghdr));
constexpr std::size_t kAttributeHeader = Align(sizeof(rtattr));

// One request: a header, its family's message and a few attributes.
struct Request {
  alignas(nlmsghdr) char bytes[256]{};
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(bytes); }
  template <class Body>
  Body* Start(std::uint16_t type, int flags) {
    nlmsghdr* h = Header();
    h->nlmsg_len = static_cast<std::uint32_t>(kHeader + sizeof(Body));
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    return reinterpret_cast<Body*>(bytes + kHeader);
  }
  void Attribute(std::uint16_t type, const void* data, std::size_t length) {
    nlmsghdr* h = Header();
    const std::size_t at = Align(h->nlmsg_len);
    auto* attribute = reinterpret_cast<rtattr*>(bytes + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<std::uint16_t>(kAttributeHeader + length);
    std::memcpy(bytes + at + kAttributeHeader, data, length);
    h->nlmsg_len = static_cast<std::uint32_t>(at + Align(attribute->rta_len));
  }
};

}  // namespace

Netlink::~Netlink() {
  if (m_fd >= 0) ::close(m_fd);
}

bool Netlink::Open(std::string* error) {
  m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (m_fd < 0) {
    *error = std::string("cannot open a route netlink socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Netlink::Exchange(void* message, std::size_t length, const char* what, std::string* error) {
  auto* header = static_cast<nlmsghdr*>(message);
  header->nlmsg_seq = ++m_sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(m_fd, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    *error = std::string("cannot ") + what + ": " + std::strerror(errno);
    return false;
  }
  alignas(nlmsghdr) char reply[1024];
  for (;;) {
    const ssize_t n = ::recv(m_fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot ") + what + ": " + std::strerror(errno);
      return false;
    }
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + kHeader <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(reply + at);
      if (h->nlmsg_len < kHeader || at + h->nlmsg_len > size) break;
      at += Align(h->nlmsg_len);
      if (h->nlmsg_seq != m_sequence || h->nlmsg_type != NLMSG_ERROR) continue;
      if (h->nlmsg_len < kHeader + sizeof(nlmsgerr)) break;
      nlmsgerr answer{};
      std::memcpy(&answer, reinterpret_cast<const char*>(h) + kHeader, sizeof answer);
      if (answer.error == 0) return true;
      *error = std::string("cannot ") + what + ": " + std::strerror(-answer.error);
      return false;
    }
  }
}

bool Netlink::LinkUp(int index, std::uint32_t txQueue, std::string* error) {
  Request r;
  auto* link = r.Start<ifinfomsg>(RTM_NEWLINK, 0);
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = index;
  link->ifi_flags = static_cast<unsigned>(IFF_UP);
  link->ifi_change = static_cast<unsigned>(IFF_UP);
  if (txQueue != 0) r.Attribute(IFLA_TXQLEN, &txQueue, sizeof txQueue);
  return Exchange(r.bytes, r.Header()->nlmsg_len, "bring a link up", error);
}

bool Netlink::AddAddress(int index, int family, const void* address, int prefix, std::string* error) {
  Request r;
  auto* a = r.Start<ifaddrmsg>(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  a->ifa_family = static_cast<std::uint8_t>(family);
  a->ifa_prefixlen = static_cast<std::uint8_t>(prefix);
  a->ifa_index = static_cast<std::uint32_t>(index);
  const std::size_t size = family == AF_INET ? 4 : 16;
  r.Attribute(IFA_LOCAL, address, size);
  r.Attribute(IFA_ADDRESS, address, size);
  if (family == AF_INET6) {
    // No duplicate detection on a link with one peer: the address is usable
    // at once instead of after a second or more.
    const std::uint32_t flags = IFA_F_NODAD;
    r.Attribute(IFA_FLAGS, &flags, sizeof flags);
  }
  return Exchange(r.bytes, r.Header()->nlmsg_len, "add an address", error);
}

bool Netlink::AddDefaultRoute(int index, int family, std::string* error) {
  Request r;
  auto* route = r.Start<rtmsg>(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  route->rtm_family = static_cast<std::uint8_t>(family);
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_protocol = RTPROT_BOOT;
  route->rtm_scope = RT_SCOPE_LINK;
  route->rtm_type = RTN_UNICAST;
  const auto oif = static_cast<std::uint32_t>(index);
  r.Attribute(RTA_OIF, &oif, sizeof oif);
  return Exchange(r.bytes, r.Header()->nlmsg_len, "add a default route", error);
}

}  // namespace nwemu
