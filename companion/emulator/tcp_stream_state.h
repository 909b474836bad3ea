// Where one direction of a TCP flow is in its life, seen from its two ends:
// its sender (still sending, gone with bytes left to read, finished, or
// reset) and its receiver (taking bytes, given its FIN, or gone). The flow
// asks this one state what it may still do instead of keeping a flag per
// event. No sockets here: the tests walk it through every ending.
#pragma once

namespace nwemu {

class StreamState {
 public:
  enum class Sender {
    kOpen,      // reading
    kGone,      // its peer reset the connection: its end, once read, is a reset
    kFinished,  // its end has been read (or there is nothing to read): a FIN is queued
    kReset,     // a reset is queued, behind whatever the direction holds
  };
  enum class Receiver {
    kOpen,    // taking bytes
    kShut,    // the FIN has been passed on
    kFailed,  // gone: nothing more can be delivered
  };

  Sender sender() const { return m_sender; }
  Receiver receiver() const { return m_receiver; }

  // Nothing more is read from the sender.
  bool SenderEnded() const { return m_sender == Sender::kFinished || m_sender == Sender::kReset; }
  // The sender's end, when it is read, is to be passed on as a reset.
  bool EndIsReset() const { return m_sender == Sender::kGone; }
  bool ResetQueued() const { return m_sender == Sender::kReset; }
  bool Shut() const { return m_receiver == Receiver::kShut; }
  bool Failed() const { return m_receiver == Receiver::kFailed; }
  // Whether reading from the sender can still lead anywhere.
  bool MayRead() const { return !SenderEnded() && !Failed(); }

  // The sender's peer is gone; bytes it sent before may still be unread.
  void SenderGone() {
    if (m_sender == Sender::kOpen) m_sender = Sender::kGone;
  }
  // The sender's end is on its way: a FIN, or (`reset`) a reset. A reset may
  // follow a FIN; nothing follows a reset.
  void End(bool reset) {
    if (reset) {
      m_sender = Sender::kReset;
    } else if (m_sender != Sender::kReset) {
      m_sender = Sender::kFinished;
    }
  }
  void PassedFin() {
    if (m_receiver == Receiver::kOpen) m_receiver = Receiver::kShut;
  }
  void ReceiverGone() { m_receiver = Receiver::kFailed; }

 private:
  Sender m_sender = Sender::kOpen;
  Receiver m_receiver = Receiver::kOpen;
};

}  // namespace nwemu
