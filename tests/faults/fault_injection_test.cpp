// Fault injection over whole lives of the plug-in: configure, init, the
// per-thread starts, a few messages, the per-thread ends and term, against the
// recording fake host. Each scenario runs once to count the calls it makes
// (host, textdesk and strandkit alike, in one log), then once more for every
// call k, with call k answering its failure result, and again with call k
// throwing a CWanEmulationException* where the per-thread start can meet one.
// After every run the callbacks' results must be the ones the plug-in gives for
// that failure, every acquisition must have been released exactly once (or its
// loss be due to the failure itself), and the host must hold no status
// callback to a destroyed controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "failure_results.h"
#include "fake_host.h"
#include "frame/exceptions.h"
#include "frame/extension_entry.h"
#include "plugin_fixture.h"
#include "relay/thread_lifecycle.h"
#include "relay/wan_emulation_process.h"
#include "strandkit/strandkit.h"

namespace fakehost {
namespace {

constexpr std::int32_t kSendResult = 5;
constexpr std::int32_t kExceptionBase = 7000;
constexpr char kDataDir[] = "/srv/gx data";
constexpr char kKillOperation[] = "to kill the 'wan emulation' process";

// The figures the harness prints at the end of the program.
std::atomic<int> g_injected{0};
std::atomic<int> g_held{0};

class Figures : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("fault injection: %d faults injected, %d held\n", g_injected.load(),
                g_held.load());
  }
};
const auto* const g_figures = ::testing::AddGlobalTestEnvironment(new Figures);

// A load thread that runs one job at a time on request, so that the calls of
// several load threads land in the log in one fixed order.
class LoadThread {
 public:
  LoadThread() : thread_([this] { Loop(); }) {}
  ~LoadThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  LoadThread(const LoadThread&) = delete;
  LoadThread& operator=(const LoadThread&) = delete;

  std::thread::id id() const { return thread_.get_id(); }

  void Run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;
      job_();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

struct Scenario {
  const char* name;
  int threads = 1;
  int messages = 1;
  // Statuses the host reports before process_launch returns.
  std::vector<std::int32_t> statusesAtLaunch = {};
  // A status the host reports while the start waits on its trigger.
  std::optional<std::int32_t> statusDuringWait = std::nullopt;
  std::int32_t waitResult = 0;
  std::int32_t killResult = 0;
  bool createEvents = true;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

enum class Step { Init, ThreadInit, Message, ThreadTerm, Term };

// Where a call of the log was made: the step and the load thread (-1 for the
// host's controlling thread), and for messages which one.
struct Site {
  Step step;
  int thread = -1;
  int message = -1;
  // Which run of the step this is, in the order of the life.
  int instance = 0;
  // Calls of the same entry made before this one within the step.
  int ordinal = 0;
};

enum class Mode { None, Fail, Throw };

struct Fault {
  Mode mode = Mode::None;
  std::size_t call = 0;  // index into the log
  Entry entry = Entry::LogMessage;
  Site site{Step::Init};
  bool statusThread = false;
};

// What one life gave.
struct Life {
  std::int32_t init = -99, term = -99;
  std::vector<std::int32_t> threadInit, threadTerm;
  std::vector<std::vector<std::int32_t>> messages;
  std::vector<Call> calls;
  std::vector<Site> sites;  // one per call
  std::vector<bool> onStatusThread;
  std::int32_t slots[3] = {-1, -1, -1};
  bool fired = false;
  std::vector<std::string> problems;
};

std::string Describe(const Fault& fault, const Call& call) {
  std::ostringstream out;
  out << (fault.mode == Mode::Fail ? "failure of" : "throw at") << " call " << fault.call << " "
      << fakehost::Describe(call) << " (";
  switch (fault.site.step) {
    case Step::Init: out << "init"; break;
    case Step::ThreadInit: out << "start of thread " << fault.site.thread; break;
    case Step::Message:
      out << "message " << fault.site.message << " of thread " << fault.site.thread;
      break;
    case Step::ThreadTerm: out << "end of thread " << fault.site.thread; break;
    case Step::Term: out << "term"; break;
  }
  if (fault.statusThread) out << ", on the status thread";
  out << ", " << EntryName(fault.entry) << " #" << fault.site.ordinal + 1 << " of that step)";
  return out.str();
}

bool IsKillFailureLine(const Call& call) {
  return call.log && call.log->id == WAN_MSG_OPERATION_FAILED && call.log->text == kKillOperation;
}

// A call that only the controller's destruction makes during a start: the
// start destroys its controller on the launch-failure path, and an exception
// that leaves a destructor ends the program whatever catches it.
bool IsDestructionCall(const Call& call) {
  return call.entry == Entry::EventClose || call.entry == Entry::ProcessSetStatusCallback ||
         call.entry == Entry::ProcessKill || IsKillFailureLine(call);
}

Life Live(const Scenario& scenario, const Fault& fault) {
  ResetPluginState();
  Life life;
  const std::size_t slotsBefore = AllocatedSlotCount();
  auto* exception = fault.mode == Mode::Throw
                        ? new CWanEmulationException(kExceptionBase +
                                                     static_cast<std::int32_t>(fault.call))
                        : nullptr;
  {
    FakeHost host;
    host.script.attributes["controllerhost"] = "controller.example";
    host.script.attributes["gx_dat_dir"] = kDataDir;
    host.script.statusesAfterLaunch = scenario.statusesAtLaunch;
    host.script.statusesBeforeLaunchReturns = true;
    host.script.eventWaitResult = scenario.waitResult;
    host.script.killResult = scenario.killResult;
    host.script.createEvents = scenario.createEvents;
    host.script.sendResult = kSendResult;

    std::vector<std::unique_ptr<LoadThread>> threads;
    for (int t = 0; t < scenario.threads; ++t) threads.push_back(std::make_unique<LoadThread>());
    const std::thread::id controlling = std::this_thread::get_id();

    // The calls come one at a time (the load threads take turns, and the
    // host reports statuses inside the launch call or the wait), so a plain
    // counter numbers them as the log does.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> fired{false};
    std::mutex launchMutex;
    std::map<std::thread::id, void*> launchedBy;
    // Set by onCall for the faulted call and taken by override on the same
    // thread: onCall may itself make the host report, which adds calls.
    static thread_local bool t_failThisCall = false;
    host.script.onCall = [&](const Call& call) {
      const std::size_t index = next++;
      if (fault.mode == Mode::Throw && index == fault.call && !fired.exchange(true)) throw exception;
      if (fault.mode == Mode::Fail && index == fault.call) t_failThisCall = true;
      if (call.entry == Entry::ProcessLaunch) {
        std::lock_guard lock(launchMutex);
        launchedBy[call.thread] = reinterpret_cast<void*>(call.args[2]);
      }
      if (scenario.statusDuringWait && call.entry == Entry::EventWait) {
        void* context = nullptr;
        {
          std::lock_guard lock(launchMutex);
          context = launchedBy[call.thread];
        }
        host.postStatus(host.launchHandleOf(context), *scenario.statusDuringWait);
        host.drainStatuses();
      }
    };
    host.script.override = [&](const Call&) -> std::optional<std::intptr_t> {
      if (t_failThisCall && !fired.exchange(true)) {
        t_failThisCall = false;
        return FailureOf(fault.entry);
      }
      return std::nullopt;
    };

    std::vector<Site> sites;
    Site current{Step::Init};
    int instances = 0;
    auto mark = [&](Site site) {
      const std::size_t count = host.calls().size();
      while (sites.size() < count) sites.push_back(current);
      site.instance = ++instances;
      current = site;
    };

    const ExtensionDescriptor* descriptor = wan_emulation_configure(host.instance(), host.table());
    mark({Step::Init});
    life.init = descriptor->init();
    life.slots[0] = g_processSlot;
    life.slots[1] = g_handlerSlot;
    life.slots[2] = g_clientSlot;

    life.threadInit.assign(static_cast<std::size_t>(scenario.threads), -99);
    life.threadTerm.assign(static_cast<std::size_t>(scenario.threads), -99);
    life.messages.assign(static_cast<std::size_t>(scenario.threads), {});
    for (int t = 0; t < scenario.threads; ++t) {
      mark({Step::ThreadInit, t});
      threads[static_cast<std::size_t>(t)]->Run(
          [&, t] { life.threadInit[static_cast<std::size_t>(t)] = descriptor->thread_init(); });
    }
    for (int m = 0; m < scenario.messages; ++m) {
      for (int t = 0; t < scenario.threads; ++t) {
        mark({Step::Message, t, m});
        threads[static_cast<std::size_t>(t)]->Run([&, t, m] {
          const std::string message = "delay " + std::to_string(t) + "." + std::to_string(m);
          life.messages[static_cast<std::size_t>(t)].push_back(
              cbP2PMessage(nullptr, message.data(), message.size()));
        });
      }
    }
    for (int t = 0; t < scenario.threads; ++t) {
      mark({Step::ThreadTerm, t});
      threads[static_cast<std::size_t>(t)]->Run(
          [&, t] { life.threadTerm[static_cast<std::size_t>(t)] = descriptor->thread_term(); });
      // A slot read that answered null lost its value to the failure: what it
      // held is released here, so that only the plug-in's own losses remain.
      if (fault.mode == Mode::Fail && fault.entry == Entry::MtlsGet &&
          fault.site.step == Step::ThreadTerm && fault.site.thread == t) {
        mark({Step::ThreadTerm, t});
        threads[static_cast<std::size_t>(t)]->Run([&] {
          host.script.onCall = nullptr;
          const CHostContext* context = g_hostContext;
          switch (fault.site.ordinal) {
            case 0: delete static_cast<CWanEmulationProcess*>(mtls_get(g_processSlot)); break;
            case 1:
              if (void* registration = mtls_get(g_handlerSlot))
                context->p2p_unregister_handler(registration);
              break;
            default:
              if (void* client = mtls_get(g_clientSlot)) context->p2p_close_client(client);
          }
        });
      }
    }
    mark({Step::Term});
    life.term = descriptor->term();
    mark({Step::Term});
    std::vector<std::thread::id> loadThreads;
    for (const auto& thread : threads) loadThreads.push_back(thread->id());
    threads.clear();
    host.drainStatuses();
    host.script.onCall = nullptr;
    host.script.override = nullptr;

    life.calls = host.calls();
    life.sites = sites;
    life.sites.resize(life.calls.size(), current);
    for (std::size_t i = 0; i < life.calls.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (life.sites[j].instance == life.sites[i].instance &&
            life.calls[j].entry == life.calls[i].entry)
          ++life.sites[i].ordinal;
    for (const Call& call : life.calls) {
      bool status = call.thread != controlling;
      for (const std::thread::id& thread : loadThreads) status = status && call.thread != thread;
      life.onStatusThread.push_back(status);
    }
    life.fired = fired.load();

    auto problem = [&](std::string what) { life.problems.push_back(std::move(what)); };
    for (const std::string& violation : host.violations()) problem("host: " + violation);
    if (!host.heldStatusContexts().empty())
      problem(std::to_string(host.heldStatusContexts().size()) +
              " status callback(s) still held by the host");
    if (host.undetachedLaunches() != 0)
      problem(std::to_string(host.undetachedLaunches()) + " launch(es) neither detached nor killed");
    if (host.liveEvents() != 0) problem(std::to_string(host.liveEvents()) + " event(s) not closed");
    if (host.liveClients() != 0)
      problem(std::to_string(host.liveClients()) + " P2P client(s) not closed");
    if (host.liveRegistrations() != 0)
      problem(std::to_string(host.liveRegistrations()) + " handler registration(s) not ended");
  }
  if (AllocatedSlotCount() != slotsBefore)
    life.problems.push_back(std::to_string(AllocatedSlotCount() - slotsBefore) +
                            " strandkit slot(s) not freed");
  if (exception != nullptr) {
    // The thrower owns the object: the start must have left it alone.
    if (exception->m_resultCode != kExceptionBase + static_cast<std::int32_t>(fault.call))
      life.problems.push_back("the exception object was changed");
    delete exception;
  }
  ResetPluginState();
  return life;
}


// What a failed call changes in the results, against the same life without
// the failure: one row for each entry and step where a failure shows. A
// failure of any other call changes no result (its pairs are still checked).
enum class Reach { FaultedThread, EveryThread };
constexpr int kAnyCall = -1;

struct FailureEffect {
  Entry entry;
  Step step;
  // Which call of the entry within the step (Site::ordinal), or kAnyCall.
  int ordinal = kAnyCall;
  // Whether the change reaches every load thread (a slot that init did not
  // get) or only the thread, and the message, where the call failed.
  Reach reach = Reach::FaultedThread;
  // The per-thread start's result.
  std::optional<std::int32_t> start = std::nullopt;
  // The thread holds no P2P client afterwards: its messages find none.
  bool clientLost = false;
  // The failed message's result.
  std::optional<std::int32_t> message = std::nullopt;
  // Catalog failure lines: "Failed to add ..." (init), "Failed to remove ..." (term).
  int addLines = 0;
  int removeLines = 0;
  // Init and term may compose different catalog paths.
  bool catalogPathMayChange = false;
};

const FailureEffect kFailureEffects[] = {
    // Init's three slots: without the process slot every thread runs without
    // emulation (its start succeeds, with no client); without the client slot
    // no thread keeps its client. The handler slot's loss shows only in the
    // slots freed.
    {.entry = Entry::MtlsAlloc, .step = Step::Init, .ordinal = 0, .reach = Reach::EveryThread,
     .start = 0, .clientLost = true},
    {.entry = Entry::MtlsAlloc, .step = Step::Init, .ordinal = 2, .reach = Reach::EveryThread,
     .clientLost = true},
    // No data folder: the catalog path is composed without it.
    {.entry = Entry::GetAttribute, .step = Step::Init, .catalogPathMayChange = true},
    {.entry = Entry::GetAttribute, .step = Step::Term, .catalogPathMayChange = true},
    {.entry = Entry::AddResourceFile, .step = Step::Init, .addLines = 1},
    {.entry = Entry::RemoveResourceFile, .step = Step::Term, .removeLines = 1},
    {.entry = Entry::ProcessLaunch, .step = Step::ThreadInit, .start = -1},
    {.entry = Entry::EventWait, .step = Step::ThreadInit, .start = -1},
    // No trigger: the start does not wait, and succeeds.
    {.entry = Entry::EventCreate, .step = Step::ThreadInit, .start = 0},
    {.entry = Entry::P2POpenClient, .step = Step::ThreadInit, .clientLost = true},
    // The client slot refuses the client (the third store of the start).
    {.entry = Entry::MtlsSet, .step = Step::ThreadInit, .ordinal = 2, .clientLost = true},
    {.entry = Entry::MtlsGet, .step = Step::Message, .message = kP2PNoClient},
    {.entry = Entry::P2PSend, .step = Step::Message,
     .message = static_cast<std::int32_t>(*FailureOf(Entry::P2PSend))},
};

// The row for a failed call; none for a throw, or a call without a row.
const FailureEffect* EffectOf(const Fault& fault) {
  if (fault.mode != Mode::Fail || fault.statusThread) return nullptr;
  for (const FailureEffect& effect : kFailureEffects)
    if (effect.entry == fault.entry && effect.step == fault.site.step &&
        (effect.ordinal == kAnyCall || effect.ordinal == fault.site.ordinal))
      return &effect;
  return nullptr;
}

// The results the plug-in gives for the fault, against those of the same life
// without it.
void CheckResults(const Life& baseline, const Fault& fault, Life& life) {
  auto problem = [&](std::string what) { life.problems.push_back(std::move(what)); };
  const FailureEffect* effect = EffectOf(fault);
  auto reaches = [&](int thread) {
    return effect != nullptr &&
           (effect->reach == Reach::EveryThread || fault.site.thread == thread);
  };
  if (!life.fired) problem("the fault was never met");
  if (life.init != 0) problem("init gave " + std::to_string(life.init));
  if (life.term != 0) problem("term gave " + std::to_string(life.term));

  int failedStarts = 0;
  for (std::size_t t = 0; t < baseline.threadInit.size(); ++t) {
    const int thread = static_cast<int>(t);
    std::int32_t expected = baseline.threadInit[t];
    // A CWanEmulationException from any call of the start becomes its result.
    if (fault.mode == Mode::Throw && fault.site.step == Step::ThreadInit &&
        fault.site.thread == thread && !fault.statusThread)
      expected = kExceptionBase + static_cast<std::int32_t>(fault.call);
    else if (reaches(thread) && effect->start)
      expected = *effect->start;
    if (expected != 0) ++failedStarts;
    if (life.threadInit[t] != expected)
      problem("thread " + std::to_string(t) + ": the start gave " +
              std::to_string(life.threadInit[t]) + ", expected " + std::to_string(expected));
    if (life.threadTerm[t] != 0)
      problem("thread " + std::to_string(t) + ": the end gave " +
              std::to_string(life.threadTerm[t]));

    // A failed start keeps no client either.
    const bool clientStored = expected == 0 && !(reaches(thread) && effect->clientLost);
    for (std::size_t m = 0; m < baseline.messages[t].size(); ++m) {
      std::int32_t want = clientStored ? kSendResult : kP2PNoClient;
      if (effect != nullptr && effect->message && fault.site.step == Step::Message &&
          fault.site.thread == thread && fault.site.message == static_cast<int>(m))
        want = *effect->message;
      const std::int32_t got = m < life.messages[t].size() ? life.messages[t][m] : -99;
      if (got != want)
        problem("thread " + std::to_string(t) + " message " + std::to_string(m) + ": gave " +
                std::to_string(got) + ", expected " + std::to_string(want));
    }
  }

  // One failure line per failed start; a throw at that very line makes the
  // guard log it once more.
  int failureLines = 0, addLines = 0, removeLines = 0;
  std::vector<std::string> added, removed;
  std::vector<std::int32_t> freed;
  for (const Call& call : life.calls) {
    if (call.log && call.log->classWord == WAN_LOG_FAILURE &&
        call.log->id == WAN_MSG_THREAD_INIT_FAILED)
      ++failureLines;
    if (call.log && call.log->classWord == WAN_LOG_CATALOG_FAILURE) {
      if (call.log->text.rfind("Failed to add resource file: ", 0) == 0) ++addLines;
      if (call.log->text.rfind("Failed to remove resource file: ", 0) == 0) ++removeLines;
    }
    if (call.entry == Entry::AddResourceFile) added.push_back(call.texts[0]);
    if (call.entry == Entry::RemoveResourceFile) removed.push_back(call.texts[0]);
    if (call.entry == Entry::MtlsFree) freed.push_back(static_cast<std::int32_t>(call.args[0]));
  }
  const Call* faulted = fault.call < life.calls.size() ? &life.calls[fault.call] : nullptr;
  const bool throwAtFailureLine = fault.mode == Mode::Throw && faulted && faulted->log &&
                                  faulted->log->id == WAN_MSG_THREAD_INIT_FAILED;
  if (failureLines != failedStarts + (throwAtFailureLine ? 1 : 0))
    problem(std::to_string(failureLines) + " start failure line(s) for " +
            std::to_string(failedStarts) + " failed start(s)");

  // The catalog: added once by init, removed once by term under the same
  // path (unless the failure changed the data folder), each failure logged.
  if (added.size() != 1 || removed.size() != 1) {
    problem(std::to_string(added.size()) + " catalog add(s) and " +
            std::to_string(removed.size()) + " remove(s)");
  } else {
    const bool pathChanged = effect != nullptr && effect->catalogPathMayChange;
    if (added[0] != removed[0] && !pathChanged)
      problem("the catalog was added as \"" + added[0] + "\" and removed as \"" + removed[0] +
              "\"");
  }
  const int wantAddLines = effect != nullptr ? effect->addLines : 0;
  const int wantRemoveLines = effect != nullptr ? effect->removeLines : 0;
  if (addLines != wantAddLines || removeLines != wantRemoveLines)
    problem(std::to_string(addLines) + " add and " + std::to_string(removeLines) +
            " remove failure line(s)");

  // Every slot that init got is freed by term, once, in the order of init.
  std::vector<std::int32_t> allocated;
  for (const std::int32_t slot : life.slots)
    if (slot != -1) allocated.push_back(slot);
  if (freed != allocated) problem("the slots freed are not the slots allocated");
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultInjection, EveryCallFailingOrThrowingInTurnHolds) {
  const Scenario& scenario = GetParam();
  const Life baseline = Live(scenario, Fault{});
  for (const std::string& problem : baseline.problems) ADD_FAILURE() << "baseline: " << problem;
  ASSERT_FALSE(baseline.calls.empty());

  int injected = 0, held = 0, destruction = 0;
  for (const Mode mode : {Mode::Fail, Mode::Throw}) {
    for (std::size_t k = 0; k < baseline.calls.size(); ++k) {
      const Call& call = baseline.calls[k];
      Fault fault{mode, k, call.entry, baseline.sites[k], baseline.onStatusThread[k]};
      if (mode == Mode::Fail && !FailureOf(call.entry)) continue;
      if (mode == Mode::Throw) {
        if (fault.site.step != Step::ThreadInit || fault.statusThread) continue;
        if (IsDestructionCall(call)) {
          ++destruction;  // see ThrowInsideTheControllersDestructionDuringTheStart
          continue;
        }
      }
      Life life = Live(scenario, fault);
      CheckResults(baseline, fault, life);
      ++injected;
      if (life.problems.empty()) {
        ++held;
        continue;
      }
      std::string all;
      for (const std::string& problem : life.problems) all += "\n  " + problem;
      ADD_FAILURE() << scenario.name << ": " << Describe(fault, call) << all;
    }
  }
  g_injected += injected;
  g_held += held;
  std::printf("%s: %zu calls, %d faults injected, %d held", scenario.name, baseline.calls.size(),
              injected, held);
  if (destruction != 0) std::printf(", %d throws inside a destruction left out", destruction);
  std::printf("\n");
}

const Scenario kScenarios[] = {
    {.name = "OneThreadReady", .threads = 1, .messages = 3, .statusesAtLaunch = {LNCH_STATUS_READY}},
    {.name = "SeveralThreadsReady", .threads = 3, .messages = 2,
     .statusesAtLaunch = {LNCH_STATUS_READY}},
    {.name = "StartFailedStatus", .threads = 1, .messages = 2,
     .statusesAtLaunch = {LNCH_STATUS_START_FAILED}},
    {.name = "KilledWhileWaiting", .threads = 2, .messages = 1,
     .statusDuringWait = LNCH_STATUS_KILLED, .waitResult = 1},
    {.name = "FailedKill", .threads = 2, .messages = 2, .statusesAtLaunch = {LNCH_STATUS_READY},
     .killResult = 258},
    {.name = "NoTrigger", .threads = 1, .messages = 2, .statusesAtLaunch = {LNCH_STATUS_READY},
     .createEvents = false},
    {.name = "NoTriggerSeveralThreads", .threads = 2, .messages = 1,
     .statusesAtLaunch = {LNCH_STATUS_READY}, .createEvents = false},
};

INSTANTIATE_TEST_SUITE_P(Lives, FaultInjection, ::testing::ValuesIn(kScenarios),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The start destroys its controller when the launch fails, inside its guard;
// a CWanEmulationException from a host call that the destruction makes must
// become the start's result like one from any other call of the start, and
// leave nothing behind. Run in a child process, so that a regression (an
// exception leaving a destructor that may not throw ends the program) shows
// as a failed case rather than a crashed suite.
class DestructionThrowDeathTest : public ::testing::TestWithParam<Entry> {};

TEST_P(DestructionThrowDeathTest, BecomesTheStartsResult) {
  const Scenario scenario{.name = "KilledWhileWaiting", .threads = 1, .messages = 1,
                          .statusDuringWait = LNCH_STATUS_KILLED, .waitResult = 1};
  const Life baseline = Live(scenario, Fault{});
  std::optional<Fault> fault;
  for (std::size_t k = 0; k < baseline.calls.size() && !fault; ++k)
    if (baseline.sites[k].step == Step::ThreadInit && baseline.calls[k].entry == GetParam())
      fault = Fault{Mode::Throw, k, GetParam(), baseline.sites[k], false};
  ASSERT_TRUE(fault) << "the failed start made no " << EntryName(GetParam()) << " call";

  EXPECT_EXIT(
      {
        Life life = Live(scenario, *fault);
        CheckResults(baseline, *fault, life);
        for (const std::string& problem : life.problems) std::fprintf(stderr, "%s\n", problem.c_str());
        std::exit(life.problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << Describe(*fault, baseline.calls[fault->call]);
}

INSTANTIATE_TEST_SUITE_P(DestructionCalls, DestructionThrowDeathTest,
                         ::testing::Values(Entry::ProcessSetStatusCallback, Entry::EventClose),
                         [](const auto& testCase) { return std::string(EntryName(testCase.param)); });

}  // namespace
}  // namespace fakehost
