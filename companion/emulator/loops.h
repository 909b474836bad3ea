// The program's event loops. The first is the caller's: it runs the
// controller, the host channel, standard input and the statistics file
// besides its share of the flows. Each further loop is an engine of its own
// on a thread of its own, with its own listeners on the same ports (the
// kernel spreads connections and datagrams between them), its own timers,
// copy of the profile and statistics; it follows the first's profile
// board and shares its `shared` links and its memory budget. Nothing
// in a loop's own code knows how many loops there are.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/engine.h"
#include "wanscript/model.h"

namespace nwemu {

class Loops {
 public:
  // `first` (whose routes are not bound yet) and count - 1 more loops;
  // `memory` is the one budget of them all.
  Loops(Engine& first, unsigned count, std::uint64_t seed, std::uint64_t memory);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Binds every route on every loop: the others on the ports the first was
  // given (a port 0 becomes one port for all); on failure says which and why.
  bool Bind(const std::vector<wanscript::Route>& routes, std::string* error);
  // Starts the further loops' threads.
  void Start();
  // Closes the further loops' listeners and flows and ends their threads.
  void Stop();

  std::size_t Count() const { return m_others.size() + 1; }

 private:
  struct Loop {
    explicit Loop(std::uint64_t seed) : engine(io, seed) {}
    asio::io_context io{1};
    Engine engine;
    asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
    std::thread thread;
  };
  void EveryLoop(const std::function<void(Stats&)>& visit);

  Engine& m_first;
  std::vector<std::unique_ptr<Loop>> m_others;
  bool m_running = false;
};

}  // namespace nwemu
