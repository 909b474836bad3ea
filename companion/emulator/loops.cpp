/*
 * Spreads the emulator over several event loops: the first engine is the caller's to run, and each
 * further one has its own loop and thread. The constructor joins them to the first, Bind gives
 * them the same ports, and Start launches the threads. Stop closes each further engine on its own
 * loop, then joins the thread.
 */
#include "emulator/loops.h"

#include <asio/post.hpp>

#include <future>

#include "emulator/os/socket_watch.h"

namespace nwemu {

Loops::Loops(Engine& first, unsigned count, std::uint64_t seed, std::uint64_t memory) : m_first(first) {
  if (count < 1) count = 1;
  m_first.Memory().SetLimit(memory);
  for (unsigned i = 1; i < count; ++i) {
    auto loop = std::make_unique<Loop>(seed);
    loop->engine.Join(m_first);
    m_others.push_back(std::move(loop));
  }
  if (!m_others.empty()) m_first.SetEveryLoop([this](const auto& visit) { EveryLoop(visit); });
}

Loops::~Loops() {
  // The hook captures this object, so it is cleared before the loops go.
  m_first.SetEveryLoop(nullptr);
  Stop();
}

bool Loops::Bind(const std::vector<wanscript::Route>& routes, std::string* error) {
  const bool share = !m_others.empty();
  if (!m_first.Bind(routes, error, share)) return false;
  const std::vector<BoundRoute> bound = m_first.Bound();
  std::vector<wanscript::Route> same = routes;
  // A route listening on port 0 that the first engine got as 41000 is bound as 41000 by the others
  // too.
  for (std::size_t i = 0; i < same.size() && i < bound.size(); ++i) same[i].listen.port = bound[i].port;
  for (auto& loop : m_others) {
    if (!loop->engine.Bind(same, error, share)) return false;
  }
  return true;
}

void Loops::Start() {
  if (m_running) return;
  m_running = true;
  for (auto& loop : m_others) {
    loop->thread = std::thread([raw = loop.get()] { os::RunLoop(raw->io); });
  }
}

void Loops::Stop() {
  for (auto& loop : m_others) {
    if (!loop->thread.joinable()) continue;
    asio::post(loop->io, [raw = loop.get()] {
      raw->engine.Close();
      raw->io.stop();
    });
    loop->thread.join();
  }
  m_running = false;
}

// `visit` may run on several threads at once and must allow for that. A call from a further loop's
// thread would wait for a task that only this thread can run.
void Loops::EveryLoop(const std::function<void(Stats&)>& visit) {
  // Every further loop visits its own at the same time as the others: a
  // request costs one hand-over, not one per loop.
  std::vector<std::promise<void>> done(m_others.size());
  for (std::size_t i = 0; i < m_others.size(); ++i) {
    Loop* loop = m_others[i].get();
    if (!loop->thread.joinable()) {
      visit(loop->engine.Statistics());  // not running: this thread is its only one
      done[i].set_value();
      continue;
    }
    asio::post(loop->io, [&visit, &promise = done[i], loop] {
      visit(loop->engine.Statistics());
      promise.set_value();
    });
  }
  visit(m_first.Statistics());
  // The posted tasks hold `visit` and `done` by reference, so this must not return before all have
  // run.
  for (auto& promise : done) promise.get_future().wait();
}

}  // namespace nwemu
