// A Windows host of the tests' own runs netwarp.dll's whole life cycle under
// Wine: it loads the DLL by full path, hands it a service table whose launch,
// status, event and P2P entries use CreateProcess, a kill-on-close job and
// the host channel's named pipes, and drives configure, init, a load
// thread's start, a controller message that changes the delay of a TCP round
// trip through the emulator's route, the thread's end and term. Nothing may
// be left running. Also: which LoadLibraryExW flags find the DLLs netwarp.dll
// imports when the host program sits in another folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/packets.h"
#include "channel/protocol.h"
#include "emulator_child.h"
#include "frame/netwarp_abi.h"

namespace nwtest {
namespace {

// One launch: the child, its status thread and the callback it reports to.
struct Launch {
  Child child;
  std::mutex callbackLock;  // held while a status is reported
  NwLaunchStatusCallback callback = nullptr;
  void* context = nullptr;
  std::thread statuses;
  std::mutex serviceLock;
  std::string ready;  // the ready packet
  std::atomic<bool> killed{false};

  void Report(std::uint32_t status) {
    std::lock_guard<std::mutex> hold(callbackLock);
    if (callback != nullptr) callback(static_cast<std::int32_t>(status), context);
  }
};

// What the host holds and records; one per test.
struct Host {
  std::uint16_t echoPort = 0;
  std::string dataDir;
  std::mutex lock;
  std::vector<std::string> log;
  std::map<std::string, std::unique_ptr<Launch>> launches;  // by handle text
  unsigned next = 0;
  NwP2PHandler handler = nullptr;
  std::string handlerService;
  std::vector<HANDLE> events;

  Launch* Find(const void* handle) {
    std::lock_guard<std::mutex> hold(lock);
    const auto found = launches.find(std::string(static_cast<const char*>(handle)));
    return found == launches.end() ? nullptr : found->second.get();
  }
};

Host* g_host = nullptr;

int32_t NW_CALL LogMessage(uint32_t, int32_t id, const void* payload) {
  std::string text;
  if (id == 0) {
    text = static_cast<const char*>(payload);
  } else if (id == WAN_MSG_TEXT) {
    va_list args;
    va_copy(args, *static_cast<va_list*>(const_cast<void*>(payload)));
    text = va_arg(args, const char*);
    va_end(args);
  } else {
    text = "message " + std::to_string(id);
  }
  std::lock_guard<std::mutex> hold(g_host->lock);
  g_host->log.push_back(text);
  return 0;
}

const char* NW_CALL GetAttribute(NwHostInstance, const char* name) {
  if (std::strcmp(name, "controllerhost") == 0) return "127.0.0.1";
  if (std::strcmp(name, "gx_dat_dir") == 0) return g_host->dataDir.c_str();
  return nullptr;
}

NwEvent NW_CALL EventCreate(NwHostInstance, int32_t manualReset) {
  return ::CreateEventW(nullptr, manualReset != 0, FALSE, nullptr);
}
int32_t NW_CALL EventClose(NwHostInstance, NwEvent event) { return ::CloseHandle(event) ? 0 : -1; }
int32_t NW_CALL EventWait(NwHostInstance, NwEvent event, uint32_t timeoutMs) {
  return ::WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0 ? 0 : 1;
}
int32_t NW_CALL EventSet(NwHostInstance, NwEvent event) { return ::SetEvent(event) ? 0 : -1; }
int32_t NW_CALL EventReset(NwHostInstance, NwEvent event) { return ::ResetEvent(event) ? 0 : -1; }

// Reports READY once the ready packet comes, then how the process ended.
void WatchLaunch(Launch* launch) {
  std::string packet;
  std::vector<nwchan::BoundRoute> routes;
  bool ready = launch->child.Control().Receive(&packet, 120'000) && nwchan::DecodeReady(packet, &routes);
  if (ready) {
    launch->ready = packet;
    launch->Report(LNCH_STATUS_READY);
  }
  const long long code = launch->child.Wait(600'000);
  if (!ready) {
    launch->Report(LNCH_STATUS_START_FAILED);
  } else if (launch->killed) {
    launch->Report(LNCH_STATUS_KILLED);
  } else {
    launch->Report(code == 0 ? LNCH_STATUS_EXITED : LNCH_STATUS_CRASHED);
  }
}

int32_t NW_CALL ProcessLaunch(NwHostInstance, int32_t, NwLaunchStatusCallback callback, void* context,
                              const char* executable, const char* commandLine, int32_t, void* handle,
                              uint32_t handleSize) {
  auto launch = std::make_unique<Launch>();
  launch->callback = callback;
  launch->context = context;
  // A bare name is the program beside the host; the host adds its channel
  // and, for the test, a route to its echo.
  std::wstring program = Widen(executable);
  if (program.find_first_of(L"\\/:") == std::wstring::npos) program = ProgramFolder() + L"\\" + program;
  const std::string route =
      "route t tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(g_host->echoPort);
  std::string error;
  if (!launch->child.Start(program, {"-nw_route", route}, true, &error, commandLine)) {
    std::lock_guard<std::mutex> hold(g_host->lock);
    g_host->log.push_back("launch failed: " + error);
    return -1;
  }
  std::string name;
  {
    std::lock_guard<std::mutex> hold(g_host->lock);
    name = "W" + std::to_string(++g_host->next);
  }
  std::memset(handle, 0, handleSize);
  std::memcpy(handle, name.c_str(), name.size());
  Launch* raw = launch.get();
  {
    std::lock_guard<std::mutex> hold(g_host->lock);
    g_host->launches.emplace(name, std::move(launch));
  }
  raw->statuses = std::thread(WatchLaunch, raw);
  return 0;
}

int32_t NW_CALL ProcessKill(NwHostInstance, const void* handle, uint32_t timeoutMs, int32_t) {
  Launch* launch = g_host->Find(handle);
  if (launch == nullptr) return -1;
  launch->killed = true;
  launch->child.Control().Send(nwchan::EncodeStop());
  if (launch->child.Wait(static_cast<int>(timeoutMs)) < 0) return launch->child.Kill() ? 0 : -1;
  return 0;
}

int32_t NW_CALL ProcessSetStatusCallback(NwHostInstance, const void* handle, NwLaunchStatusCallback callback,
                                         void* context) {
  Launch* launch = g_host->Find(handle);
  if (launch == nullptr) return -1;
  std::lock_guard<std::mutex> hold(launch->callbackLock);
  launch->callback = callback;
  launch->context = context;
  return 0;
}

NwP2PClient NW_CALL P2POpenClient(NwHostInstance, const char* service, const void* handle) {
  Launch* launch = g_host->Find(handle);
  if (launch == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(launch->serviceLock);
  std::string reply;
  if (!launch->child.Service().Send(nwchan::EncodeOpen(service)) ||
      !launch->child.Service().Receive(&reply, 10'000) || reply != nwchan::EncodeOpenAnswer(true)) {
    return nullptr;
  }
  return launch;
}

int32_t NW_CALL P2PCloseClient(NwHostInstance, NwP2PClient) { return 0; }

// The ack's status: 0 applied, above 0 rejected; negative when the
// message did not get there.
int32_t NW_CALL P2PSend(NwHostInstance, NwP2PClient client, const void* message, uintptr_t length) {
  auto* launch = static_cast<Launch*>(client);
  std::lock_guard<std::mutex> hold(launch->serviceLock);
  std::string packet;
  nwchan::Ack ack;
  if (!launch->child.Service().Send(nwchan::EncodeMessage(std::string_view(static_cast<const char*>(message), length))) ||
      !launch->child.Service().Receive(&packet, 10'000) || !nwchan::DecodeAck(packet, &ack)) {
    return -1;
  }
  return ack.status;
}

NwP2PRegistration NW_CALL P2PRegisterHandler(NwHostInstance, const char* service, void*, NwP2PHandler handler) {
  g_host->handler = handler;
  g_host->handlerService = service;
  return &g_host->handler;
}

int32_t NW_CALL P2PUnregisterHandler(NwHostInstance, NwP2PRegistration) {
  g_host->handler = nullptr;
  return 0;
}

template <class Fn>
void Put(HostServiceTable* table, NwHostEntryIndex index, Fn fn) {
  table->entries[index] = reinterpret_cast<NwHostEntry>(fn);
}

HostServiceTable MakeTable() {
  HostServiceTable table{};
  Put(&table, NW_HOST_LOG_MESSAGE, &LogMessage);
  Put(&table, NW_HOST_GET_ATTRIBUTE, &GetAttribute);
  Put(&table, NW_HOST_P2P_REGISTER_HANDLER, &P2PRegisterHandler);
  Put(&table, NW_HOST_P2P_UNREGISTER_HANDLER, &P2PUnregisterHandler);
  Put(&table, NW_HOST_P2P_OPEN_CLIENT, &P2POpenClient);
  Put(&table, NW_HOST_P2P_CLOSE_CLIENT, &P2PCloseClient);
  Put(&table, NW_HOST_P2P_SEND, &P2PSend);
  Put(&table, NW_HOST_EVENT_CREATE, &EventCreate);
  Put(&table, NW_HOST_EVENT_CLOSE, &EventClose);
  Put(&table, NW_HOST_EVENT_WAIT, &EventWait);
  Put(&table, NW_HOST_PROCESS_LAUNCH, &ProcessLaunch);
  Put(&table, NW_HOST_PROCESS_KILL, &ProcessKill);
  Put(&table, NW_HOST_PROCESS_SET_STATUS_CALLBACK, &ProcessSetStatusCallback);
  Put(&table, NW_HOST_EVENT_SET, &EventSet);
  Put(&table, NW_HOST_EVENT_RESET, &EventReset);
  return table;
}

// The route's port from a ready packet.
std::uint16_t RoutePort(const std::string& ready) {
  const auto start = ready.find("route t ");
  if (start == std::string::npos) return 0;
  return PortOf(ready.substr(start, ready.find('\n', start) - start));
}

// A controller message as the host delivers it: to the handler the plug-in
// registered, on the load thread.
int32_t Deliver(const std::string& message) {
  return g_host->handler(nullptr, message.data(), message.size());
}

TEST(PluginHostTest, WholeLifeCycleWithTheEmulatorUnderWindows) {
  EchoServer echo(false);
  Host host;
  host.echoPort = echo.Port();
  host.dataDir = Narrow(ProgramFolder()) + "\\..\\data";
  g_host = &host;
  const HostServiceTable table = MakeTable();

  const std::wstring dll = ProgramFolder() + L"\\netwarp.dll";
  const HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr) << "LoadLibraryExW: " << ::GetLastError();
  const auto configure =
      reinterpret_cast<NwConfigureFn>(reinterpret_cast<void*>(::GetProcAddress(module, NW_CONFIGURE_SYMBOL)));
  ASSERT_NE(configure, nullptr);
  const ExtensionDescriptor* descriptor = configure(&host, &table);
  ASSERT_NE(descriptor, nullptr);
  ASSERT_EQ(descriptor->init(), 0);

  Launch* launch = nullptr;
  double before = -1, after = -1;
  int32_t defined = -1, used = -1, unknown = -1;
  std::thread loadThread([&] {
    if (descriptor->thread_init() != 0) return;
    {
      std::lock_guard<std::mutex> hold(host.lock);
      if (host.launches.size() != 1) return;
      launch = host.launches.begin()->second.get();
    }
    if (host.handler == nullptr) return;
    const SOCKET tcp = Connect(RoutePort(launch->ready), false);
    if (tcp == INVALID_SOCKET) return;
    before = MedianRoundTripMs(tcp, 5);
    defined = Deliver("profile slow\n  delay 15ms\nend\n");
    used = Deliver("use slow\n");
    after = MedianRoundTripMs(tcp, 5);
    unknown = Deliver("use nowhere\n");
    ::closesocket(tcp);
    descriptor->thread_term();
  });
  loadThread.join();
  ASSERT_NE(launch, nullptr) << "no launch";
  EXPECT_EQ(host.handlerService, nwchan::kServiceName);
  EXPECT_EQ(defined, 0);
  EXPECT_EQ(used, 0);
  EXPECT_GT(unknown, 0) << "an unknown profile is rejected, not applied";
  EXPECT_GT(before, 0);
  // 15 ms each way; never early.
  EXPECT_GE(after, 28.0) << "before " << before;
  EXPECT_GE(after - before, 20.0) << "before " << before << ", after " << after;
  EXPECT_EQ(descriptor->term(), 0);

  // The thread's end stopped the process, by its stop packet: status 0.
  EXPECT_EQ(launch->child.Wait(10'000), 0) << "the emulator still runs or crashed";
  for (auto& [name, each] : host.launches) each->statuses.join();
  bool sawReady = false;
  for (const auto& line : host.log) sawReady = sawReady || line.find("LNCH_STATUS_READY") != std::string::npos;
  EXPECT_TRUE(sawReady) << "the plug-in was not told the emulator is ready";
  ::FreeLibrary(module);
  g_host = nullptr;
}

// netwarp.dll in a folder of its own, loaded by full path from a host
// program in another folder: only a search that includes the DLL's own
// folder finds strandkit.dll and textdesk.dll beside it; without one the
// load fails with ERROR_MOD_NOT_FOUND (126). The folder name is outside
// any ANSI code page, so the wide-character load is tested as well.
TEST(PluginHostTest, LoadByFullPathFindsTheDllsBesideItOnlyWithTheDllsFolderSearched) {
  const std::wstring root = FreshFolder(L"netwarp-\u043f\u043b\u0430\u0433\u0438\u043d-\u63d2\u4ef6");
  const std::wstring hostFolder = root + L"\\host";
  const std::wstring pluginFolder = root + L"\\plugin";
  ASSERT_TRUE(::CreateDirectoryW(hostFolder.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(pluginFolder.c_str(), nullptr));
  const std::wstring bin = ProgramFolder();
  ASSERT_TRUE(::CopyFileW((bin + L"\\load_plugin.exe").c_str(), (hostFolder + L"\\load_plugin.exe").c_str(), FALSE));
  for (const wchar_t* dll : {L"netwarp.dll", L"strandkit.dll", L"textdesk.dll"}) {
    ASSERT_TRUE(::CopyFileW((bin + L"\\" + dll).c_str(), (pluginFolder + L"\\" + dll).c_str(), FALSE)) << Narrow(dll);
  }
  // The toolchain's runtime DLLs (32-bit builds) belong to every module:
  // beside the host program.
  WIN32_FIND_DATAW entry{};
  const HANDLE find = ::FindFirstFileW((bin + L"\\lib*.dll").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      ::CopyFileW((bin + L"\\" + entry.cFileName).c_str(), (hostFolder + L"\\" + entry.cFileName).c_str(), FALSE);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  struct Case {
    DWORD flags;
    long long error;
  };
  const Case cases[] = {
      {0, ERROR_MOD_NOT_FOUND},
      {LOAD_WITH_ALTERED_SEARCH_PATH, 0},
      {LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, 0},
  };
  for (const Case& c : cases) {
    Child child;
    std::string error;
    ASSERT_TRUE(child.Start(hostFolder + L"\\load_plugin.exe",
                            {Narrow(pluginFolder + L"\\netwarp.dll"), std::to_string(c.flags)}, false, &error))
        << error;
    EXPECT_EQ(child.Wait(60'000), c.error) << "flags 0x" << std::hex << c.flags;
  }
  RemoveTree(root);
}

}  // namespace
}  // namespace nwtest
