// A TCP direction's life through every way it can end: what each sequence
// of events leaves of its sender and its receiver, and whether it still
// reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/tcp_stream_state.h"

namespace nwemu {
namespace {

using Sender = StreamState::Sender;
using Receiver = StreamState::Receiver;

void Apply(StreamState& state, char event) {
  switch (event) {
    case 'g': state.SenderGone(); break;
    case 'f': state.End(false); break;
    case 'r': state.End(true); break;
    case 's': state.PassedFin(); break;
    case 'x': state.ReceiverGone(); break;
    default: FAIL() << "unknown event " << event;
  }
}

TEST(StreamStateTest, EveryEndingLeavesTheStateItShould) {
  struct Case {
    std::string events;  // g: sender gone, f: FIN read, r: reset queued, s: FIN passed on, x: receiver gone
    Sender sender;
    Receiver receiver;
    bool mayRead;
    bool endIsReset;
  };
  const std::vector<Case> cases = {
      {"", Sender::kOpen, Receiver::kOpen, true, false},
      {"g", Sender::kGone, Receiver::kOpen, true, true},  // its last bytes are still to be read
      {"f", Sender::kFinished, Receiver::kOpen, false, false},
      {"fs", Sender::kFinished, Receiver::kShut, false, false},
      {"fsr", Sender::kReset, Receiver::kShut, false, false},  // a reset may follow the FIN
      {"gr", Sender::kReset, Receiver::kOpen, false, false},
      {"rf", Sender::kReset, Receiver::kOpen, false, false},  // nothing follows a reset
      {"fg", Sender::kFinished, Receiver::kOpen, false, false},  // gone after its FIN: the FIN stands
      {"x", Sender::kOpen, Receiver::kFailed, false, false},  // nowhere to deliver: no more reading
      {"fsx", Sender::kFinished, Receiver::kFailed, false, false},
      {"xs", Sender::kOpen, Receiver::kFailed, false, false},  // a FIN cannot revive a receiver gone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("events \"" + c.events + "\"");
    StreamState state;
    for (const char event : c.events) Apply(state, event);
    EXPECT_EQ(state.sender(), c.sender);
    EXPECT_EQ(state.receiver(), c.receiver);
    EXPECT_EQ(state.MayRead(), c.mayRead);
    EXPECT_EQ(state.EndIsReset(), c.endIsReset);
    EXPECT_EQ(state.SenderEnded(), c.sender == Sender::kFinished || c.sender == Sender::kReset);
    EXPECT_EQ(state.ResetQueued(), c.sender == Sender::kReset);
  }
}

}  // namespace
}  // namespace nwemu
