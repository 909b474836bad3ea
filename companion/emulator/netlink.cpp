/*
 * Builds rtnetlink requests in one byte buffer and sends them to the kernel together. Each public
 * request calls Begin, which appends a header and an empty body and notes a Pending entry, then
 * fills the body and adds attributes at the buffer's end. Only the request begun last can grow,
 * since its place is kept in m_current. Commit sends the buffer, pairs the answers with the
 * Pending entries by sequence number and reports the first required failure. Open has to succeed
 * before Index or Commit is used.
 */
#include "emulator/netlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/ip.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nwemu {
namespace {

// The kernel's alignment of messages and attributes (the header's macros
// are written with C casts).
constexpr std::size_t Align(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
// Align rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8. The two headers are 16 and 4
// bytes, so what follows them starts aligned.
constexpr std::size_t kHeader = Align(sizeof(nlmsghdr));
constexpr std::size_t kAttributeHeader = Align(sizeof(rtattr));

}  // namespace

Netlink::~Netlink() {
  if (m_fd >= 0) ::close(m_fd);
}

bool Netlink::Open(std::string* error) {
  // The socket belongs to the network namespace the thread is in at this moment, so the thread
  // must have entered the wanted one before. SOCK_CLOEXEC keeps the descriptor out of programs
  // started by exec.
  m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (m_fd < 0) {
    *error = std::string("cannot open a route netlink socket: ") + std::strerror(errno);
    return false;
  }
  // Every answer of a batch waits in the socket until it is read: room for
  // far more than a batch's acknowledgements.
  const int room = 1 << 20;
  ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  return true;
}

int Netlink::Index(const char* name) const {
  // Any socket answers the interface ioctls for its namespace.
  ifreq request{};
  // Copies at most 15 characters; the zeroed request supplies the terminator. A longer name is
  // cut.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  return ::ioctl(m_fd, SIOCGIFINDEX, &request) == 0 ? request.ifr_ifindex : 0;
}

// The pointer returned is into m_batch and is valid until the buffer next grows, so callers copy
// their body in before they call Attribute.
char* Netlink::Begin(std::uint16_t type, int flags, std::size_t body, const char* what, bool optional) {
  m_current = m_batch.size();
  m_batch.resize(m_current + kHeader + Align(body), 0);
  nlmsghdr header{};
  // The length leaves out the padding after the body, while the resize above includes it;
  // Attribute aligns the length again to find where to append.
  header.nlmsg_len = static_cast<std::uint32_t>(kHeader + body);
  header.nlmsg_type = type;
  // NLM_F_ACK makes the kernel answer successes too. Commit waits for one answer per request and
  // would block without it.
  header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  // The counter runs on from batch to batch, so an answer left over from an earlier Commit matches
  // no request of a later one.
  header.nlmsg_seq = ++m_sequence;
  std::memcpy(m_batch.data() + m_current, &header, sizeof header);
  // Only the pointer `what` is kept, so the text must live until Commit; the callers here pass
  // literals.
  m_pending.push_back(Pending{m_sequence, what, optional, false, 0});
  return m_batch.data() + m_current + kHeader;
}

// Appends at the aligned end of the current request and writes the new length back to its header.
// An IPv4 address request is 16 + 8 = 24 bytes; its IFA_LOCAL goes at offset 24 with a length of 4
// + 4 = 8, and the request becomes 32.
void Netlink::Attribute(std::uint16_t type, const void* data, std::size_t length) {
  nlmsghdr header{};
  std::memcpy(&header, m_batch.data() + m_current, sizeof header);
  const std::size_t at = m_current + Align(header.nlmsg_len);
  rtattr attribute{};
  attribute.rta_type = type;
  attribute.rta_len = static_cast<std::uint16_t>(kAttributeHeader + length);
  m_batch.resize(at + Align(attribute.rta_len), 0);
  std::memcpy(m_batch.data() + at, &attribute, sizeof attribute);
  // Nest passes a null pointer with length 0, which memcpy must not be given.
  if (length != 0) std::memcpy(m_batch.data() + at + kAttributeHeader, data, length);
  header.nlmsg_len = static_cast<std::uint32_t>(at - m_current + Align(attribute.rta_len));
  std::memcpy(m_batch.data() + m_current, &header, sizeof header);
}

// Returns an offset into the batch, not a pointer, since the attributes added inside may move the
// buffer.
std::size_t Netlink::Nest(std::uint16_t type) {
  nlmsghdr header{};
  std::memcpy(&header, m_batch.data() + m_current, sizeof header);
  const std::size_t at = m_current + Align(header.nlmsg_len);
  Attribute(type, nullptr, 0);
  return at;
}

// Makes the nest reach to the request's present end, so it has to be called before anything that
// belongs outside the nest is added.
void Netlink::Close(std::size_t nest) {
  nlmsghdr header{};
  std::memcpy(&header, m_batch.data() + m_current, sizeof header);
  rtattr attribute{};
  std::memcpy(&attribute, m_batch.data() + nest, sizeof attribute);
  attribute.rta_len = static_cast<std::uint16_t>(m_current + header.nlmsg_len - nest);
  std::memcpy(m_batch.data() + nest, &attribute, sizeof attribute);
}

void Netlink::SetTxQueue(int index, std::uint32_t packets) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  std::memcpy(Begin(RTM_NEWLINK, 0, sizeof link, "set a link's transmit queue", false), &link, sizeof link);
  Attribute(IFLA_TXQLEN, &packets, sizeof packets);
}

void Netlink::LinkUp(int index) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  link.ifi_flags = static_cast<unsigned>(IFF_UP);
  // ifi_change is the mask of flags to touch: the link's other flags stay as they are.
  link.ifi_change = static_cast<unsigned>(IFF_UP);
  std::memcpy(Begin(RTM_NEWLINK, 0, sizeof link, "bring a link up", false), &link, sizeof link);
}

void Netlink::ForwardIpv4(int index) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  std::memcpy(Begin(RTM_NEWLINK, 0, sizeof link, "let a link forward", false), &link, sizeof link);
  const std::size_t perFamily = Nest(IFLA_AF_SPEC);
  const std::size_t inet = Nest(AF_INET);
  const std::size_t conf = Nest(IFLA_INET_CONF);
  const std::uint32_t on = 1;
  Attribute(IPV4_DEVCONF_FORWARDING, &on, sizeof on);
  // Each Close measures from its own start to the same end: the 8-byte forwarding attribute makes
  // `conf` 12 bytes, `inet` 16 and `perFamily` 20.
  Close(conf);
  Close(inet);
  Close(perFamily);
}

void Netlink::AddAddress(int index, int family, const void* address, int prefix, bool optional) {
  ifaddrmsg a{};
  a.ifa_family = static_cast<std::uint8_t>(family);
  a.ifa_prefixlen = static_cast<std::uint8_t>(prefix);
  a.ifa_index = static_cast<std::uint32_t>(index);
  // With both flags, adding an address that is already there succeeds instead of failing with
  // EEXIST.
  std::memcpy(Begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, sizeof a, "add an address", optional), &a, sizeof a);
  // A family other than AF_INET is read as 16 bytes, so `address` must point to that many.
  const std::size_t size = family == AF_INET ? 4 : 16;
  Attribute(IFA_LOCAL, address, size);
  Attribute(IFA_ADDRESS, address, size);
  if (family == AF_INET6) {
    // No duplicate detection on a link with one peer: the address is usable
    // at once instead of after a second or more.
    const std::uint32_t flags = IFA_F_NODAD;
    Attribute(IFA_FLAGS, &flags, sizeof flags);
  }
}

void Netlink::AddDefaultRoute(int index, int family, bool optional) {
  rtmsg route{};
  route.rtm_family = static_cast<std::uint8_t>(family);
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_protocol = RTPROT_BOOT;
  // No destination is given, and a prefix length of 0 matches every address. Link scope goes with
  // the absent gateway: destinations are taken to be directly on the link.
  route.rtm_scope = RT_SCOPE_LINK;
  route.rtm_type = RTN_UNICAST;
  std::memcpy(Begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, sizeof route, "add a default route", optional),
              &route, sizeof route);
  const auto oif = static_cast<std::uint32_t>(index);
  Attribute(RTA_OIF, &oif, sizeof oif);
}

bool Netlink::Commit(std::string* error, bool* optionalFailed) {
  // The queue is taken out first, so it is empty afterwards on every return, failures included.
  std::vector<char> batch = std::move(m_batch);
  std::vector<Pending> pending = std::move(m_pending);
  m_batch.clear();
  m_pending.clear();
  if (optionalFailed != nullptr) *optionalFailed = false;
  if (pending.empty()) return true;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(m_fd, batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    *error = std::string("cannot ") + pending.front().what + ": " + std::strerror(errno);
    return false;
  }
  // The kernel answers every request, in order, before it reads the next
  // message: once the last is answered, all are.
  std::size_t left = pending.size();
  alignas(nlmsghdr) char reply[8192];
  while (left > 0) {
    const ssize_t n = ::recv(m_fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the kernel's answer: ") + std::strerror(errno);
      return false;
    }
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + kHeader <= size;) {
      nlmsghdr h{};
      std::memcpy(&h, reply + at, sizeof h);
      // A length that is too short or runs past what was received ends this datagram; going on
      // would misread the rest.
      if (h.nlmsg_len < kHeader || at + h.nlmsg_len > size) break;
      const std::size_t here = at;
      at += Align(h.nlmsg_len);
      // A success also comes as NLMSG_ERROR, with an error of 0.
      if (h.nlmsg_type != NLMSG_ERROR || h.nlmsg_len < kHeader + sizeof(nlmsgerr)) continue;
      // An entry already answered is passed over, so a repeated answer cannot lower `left` twice.
      const auto it = std::find_if(pending.begin(), pending.end(),
                                   [&](const Pending& p) { return p.sequence == h.nlmsg_seq && !p.answered; });
      if (it == pending.end()) continue;
      nlmsgerr answer{};
      std::memcpy(&answer, reply + here + kHeader, sizeof answer);
      it->answered = true;
      // The kernel reports a negative errno: -17 is stored as 17, the form strerror takes.
      it->error = -answer.error;
      --left;
    }
  }
  // The kernel goes on to the next request after one fails, so a false result does not mean that
  // nothing was changed: the other requests may have taken effect.
  for (const Pending& p : pending) {
    if (p.error == 0) continue;
    if (p.optional) {
      if (optionalFailed != nullptr) *optionalFailed = true;
      continue;
    }
    *error = std::string("cannot ") + p.what + ": " + std::strerror(p.error);
    return false;
  }
  return true;
}

}  // namespace nwemu
