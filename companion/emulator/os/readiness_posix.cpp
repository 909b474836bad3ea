// The wait as an operation of Asio's own reactor, started the way its
// speculative reads are. Asio's start_op calls the operation's perform()
// at once when the socket may be ready; an operation that says "not done"
// is queued without touching epoll, and the reactor performs it again when
// the socket's next edge comes. So perform() answers "not done" while it
// is being started for a caller that has just exhausted the socket, "done"
// otherwise (started without that knowledge, or woken by an event). It
// never answers "done and exhausted", which would have the reactor skip
// the next start's perform() and so queue a wait for a socket that may
// hold unread bytes already.
#include "emulator/os/readiness.h"

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/io_context.hpp>
#include <asio/version.hpp>

#include <type_traits>
#include <utility>

namespace nwemu::os {
namespace {

using Reactor = asio::detail::reactor;

// What follows leans on the epoll reactor's workings as Asio 1.22 has them
// (the version Debian ships); a newer Asio has to be checked against it.
static_assert(ASIO_VERSION / 100 == 1022, "check ReadinessWait against this Asio's epoll reactor");

// The socket's registration with the reactor, which Asio keeps in a
// protected member: named through a class derived from the socket.
struct SocketInside : asio::ip::tcp::socket {
  static Reactor::per_descriptor_data& Registration(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketInside::impl_)).get_implementation().reactor_data_;
  }
};

// A reset that came with the socket's last bytes, before the wake-up that
// reported them, is left pending by the short read of those bytes and
// raises no edge of its own. The reactor notes every error or hang-up it is
// told of in the registration's private flag for out-of-band waits, which
// nothing here starts: this reads and clears it. (An explicit instantiation
// may name a private member.)
using Registered = std::remove_pointer_t<Reactor::per_descriptor_data>;
using FlagsMember = bool (Registered::*)[Reactor::max_ops];
struct FlagsTag {
  friend FlagsMember Flags(FlagsTag);
};
template <FlagsMember member>
struct FlagsOf {
  friend FlagsMember Flags(FlagsTag) { return member; }
};
template struct FlagsOf<&Registered::try_speculative_>;

bool TakeErrorSeen(Reactor::per_descriptor_data registration) {
  if (registration == nullptr) return false;
  bool& seen = (registration->*Flags(FlagsTag{}))[Reactor::except_op];
  const bool was = seen;
  seen = false;
  return was;
}

}  // namespace

struct ReadinessWait::Op : asio::detail::reactor_op {
  Op(Kind k, Wake w, void* c) : reactor_op(asio::error_code(), &Perform, &Complete), kind(k), wake(w), context(c) {}

  static status Perform(reactor_op* base) {
    Op* op = static_cast<Op*>(base);
    return op->starting && op->exhausted ? not_done : done;
  }

  // `scheduler` set: the wait is over (ready, or ec_ set by a cancel); not
  // set: the loop is being destroyed and the wake-up never runs.
  static void Complete(void* scheduler, asio::detail::scheduler_operation* base, const asio::error_code&,
                       std::size_t) {
    Op* op = static_cast<Op*>(base);
    // The owner may own this operation: once it is let go, nothing here is touched.
    std::shared_ptr<void> owner = std::move(op->owner);
    op->pending = false;
    if (scheduler == nullptr) return;
    const asio::error_code ec = op->ec_;
    op->wake(op->context, owner.get(), ec);
  }

  Kind kind;
  Wake wake;
  void* context;
  std::shared_ptr<void> owner;
  Reactor* reactor = nullptr;
  bool starting = false;
  bool exhausted = false;
  bool pending = false;
};

ReadinessWait::ReadinessWait(Kind kind, Wake wake, void* context) : m_op(std::make_unique<Op>(kind, wake, context)) {}

ReadinessWait::~ReadinessWait() = default;

bool ReadinessWait::Pending() const { return m_op->pending; }

void ReadinessWait::Start(asio::ip::tcp::socket& socket, bool exhausted, std::shared_ptr<void> owner) {
  Op& op = *m_op;
  // The operation is queued in the reactor until it completes: it cannot be
  // started twice, and a second wait would wake no differently.
  if (op.pending) return;
  op.ec_ = asio::error_code();
  op.bytes_transferred_ = 0;
  op.owner = std::move(owner);
  op.pending = true;
  Reactor::per_descriptor_data& registration = SocketInside::Registration(socket);
  // A write that would block is sure of its edge. A read: see TakeErrorSeen;
  // a wait that is not exhausted wakes at once anyway, and the read after it
  // finds whatever the reactor saw, so it takes the note as well (the note
  // starts set: a flow's first wait is of that kind).
  const bool errorSeen = op.kind == Kind::kRead && TakeErrorSeen(registration);
  op.exhausted = exhausted && !errorSeen;
  op.starting = true;
  // A flow's sockets stay on one loop: its reactor is looked up once.
  if (op.reactor == nullptr) op.reactor = &asio::use_service<Reactor>(socket.get_executor().context());
  op.reactor->start_op(op.kind == Kind::kRead ? Reactor::read_op : Reactor::write_op, socket.native_handle(),
                   registration, &op, false, true);
  // From here on a perform() comes from the reactor's wake-up for the socket.
  op.starting = false;
}

}  // namespace nwemu::os
