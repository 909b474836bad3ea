// The command form's event loop, which serves the packet path, the host
// relay's TCP ports and the control alike. A request crossing the path and
// its answer coming back from the outside's service wake the loop twice a
// round trip from its readiness wait (the command's packet, then the
// service's reply), and each wake-up of a sleeping thread costs the round
// trip the machine's wake-up latency: some 10 us a wake on a virtual machine
// whose idle CPU must be woken first. The answer to what the loop has just
// forwarded mostly comes sooner than that. So after a turn that did work the
// loop looks for readiness without sleeping for a short window before it
// sleeps; whatever becomes ready meanwhile is served at once. The window is
// bounded (an idle loop spends at most that much CPU after its last piece of
// work) and counted in the statistics: each poll that found work (a wake-up
// saved) and the CPU time all of them took. It polls only while the traffic
// is a conversation, a lone packet one way answered by one the other way: a
// flood or a stream's bursts one way are work queued already, whose
// wake-ups many packets share, and a loop polling beside them takes the CPU
// from the kernel's work on those packets (with a flood of 64 B datagrams,
// in turns with the loop that slept, a loop that polled after every turn
// had its first drop at 150 to 200k/s where the other had 250 to 300k/s;
// single runs of either range from 150 to 400k/s on a loaded machine).
#pragma once

#include <functional>

#include <asio/io_context.hpp>

#include "emulator/clock.h"
#include "emulator/stats.h"

namespace nwemu {

// How long the loop keeps looking for work after a turn that did some: about
// the time a loopback service or the command takes to answer, and no more
// than a departure spins for its due time.
inline constexpr Nanos kBusyPollWindow = 20'000;

// Runs `io` until it is stopped (io.stop(), or no work is left), polling for
// up to `window` after each turn that ran handlers, when `worthPolling` says
// so, before sleeping in the readiness wait. Each such poll is recorded in
// `stats`.
void RunWithBusyPoll(asio::io_context& io, Nanos window, Stats& stats, const std::function<bool()>& worthPolling);

}  // namespace nwemu
