// Windows: Asio's async_wait, which costs no more there than the read.
#include "emulator/os/readiness.h"

#include <utility>

namespace nwemu::os {

struct ReadinessWait::Op {
  Kind kind;
  Wake wake;
  void* context;
  bool pending = false;
};

ReadinessWait::ReadinessWait(Kind kind, Wake wake, void* context) : m_op(std::make_unique<Op>(Op{kind, wake, context})) {}

ReadinessWait::~ReadinessWait() = default;

bool ReadinessWait::Pending() const { return m_op->pending; }

void ReadinessWait::Start(asio::ip::tcp::socket& socket, bool, std::shared_ptr<void> owner) {
  Op* op = m_op.get();
  if (op->pending) return;  // one wait per socket and kind, as on Linux
  op->pending = true;
  socket.async_wait(op->kind == Kind::kRead ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write,
                    [op, owner = std::move(owner)](const asio::error_code& ec) {
                      op->pending = false;
                      op->wake(op->context, owner.get(), ec);
                    });
}

}  // namespace nwemu::os
