// The P2P side of a HostRuntime: sends and their answers, the client check,
// and the handlers each load thread registered.
#include <cerrno>

#include "host/host_runtime.h"
#include "host/p2p_transport.h"
#include "host/runtime_objects.h"

namespace nwhost {
namespace {

// The calling thread's last send's answer.
thread_local std::int32_t t_lastStatus = 0;
thread_local std::string t_lastReply;

// The handlers this thread registered, with the serial of their runtime
// (checked before an entry is touched: the runtime may be gone).
struct ThreadRegistration {
  std::uint64_t serial;
  HostRuntime::Registration* registration;
};
// Each thread reads and changes only its own list, so the list needs no lock.
thread_local std::vector<ThreadRegistration> t_registrations;

}  // namespace

std::int32_t HostRuntime::LastP2PStatus() { return t_lastStatus; }
const std::string& HostRuntime::LastP2PReply() { return t_lastReply; }

// Returns a negative errno value when the message got no answer, and otherwise the status from the
// answer, where a positive one counts as rejected. The result and the reply are also kept for the
// calling thread.
std::int32_t HostRuntime::Send(Client* client, const void* message, std::size_t length) {
  // This stands when the client is unknown, and nothing is sent then.
  std::int32_t status = -EBADF;
  nwchan::Ack ack;
  if (ClientKnown(client)) {
    m_p2pSends.Add();
    Launch& launch = *client->launch;
    // The channel's count runs over its whole life, so only the growth is added: from 3 to 5 adds
    // 2.
    const std::uint64_t lateBefore = launch.channel.lateAcks;
    status = SendMessage(launch.serviceFd, &launch.channel, m_settings.p2pReplyTimeoutMs, message, length,
                         &ack);
    if (launch.channel.lateAcks != lateBefore)
      m_p2pLateAcks.fetch_add(launch.channel.lateAcks - lateBefore, std::memory_order_relaxed);
    if (status == -ETIMEDOUT) m_p2pTimedOut.fetch_add(1, std::memory_order_relaxed);
    if (status == -EPIPE) AwaitEndReported(*client->launch);
    if (status == 0) {
      m_p2pAcks.Add();
      // Here 0 meant only that an answer came; the answer's own status takes its place.
      status = ack.status;
      if (status > 0) m_p2pRejected.Add();
    }
  }
  t_lastStatus = status;
  if (status < 0) {
    // Cleared so that an earlier send's reply is not taken for this one's.
    t_lastReply.clear();
  } else {
    t_lastReply = std::move(ack.reply);
  }
  return status;
}

namespace {
// The low four bits are dropped because alignment tends to make them equal for heap objects. With
// 16 shards, address 0x1230 would give 0x123 % 16 = 3.
std::size_t ShardOf(const void* client, std::size_t shards) {
  return (reinterpret_cast<std::uintptr_t>(client) >> 4) % shards;
}
}  // namespace

// Compares the pointer's value without following it, so a handle already freed is simply not
// found.
bool HostRuntime::ClientKnown(Client* client) const {
  const ClientShard& shard = m_clientShards[ShardOf(client, kClientShards)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  return shard.clients.count(client) != 0;
}

void HostRuntime::AddClient(Client* client) {
  ClientShard& shard = m_clientShards[ShardOf(client, kClientShards)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  shard.clients.insert(client);
}

// When two threads remove the same client, only one of them gets true.
bool HostRuntime::RemoveClient(Client* client) {
  ClientShard& shard = m_clientShards[ShardOf(client, kClientShards)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  return shard.clients.erase(client) != 0;
}

// The registration goes into two places: the runtime's set, where Unregister checks a handle, and
// this thread's list, which delivery walks. The service name is copied and must not be null.
HostRuntime::Registration* HostRuntime::Register(const char* service, NwP2PHandler handler) {
  auto* registration = new Registration;
  registration->serial = m_serial;
  registration->owner = std::this_thread::get_id();
  registration->service = service;
  registration->handler = handler;
  {
    std::lock_guard<std::mutex> lock(m_registrationMutex);
    m_registrations.insert(registration);
  }
  t_registrations.push_back({m_serial, registration});
  return registration;
}

std::int32_t HostRuntime::Unregister(Registration* registration) {
  {
    std::lock_guard<std::mutex> lock(m_registrationMutex);
    // Membership is tested first, as a pointer that is not in the set may not be read. A second
    // call for the same registration gives -1.
    if (m_registrations.count(registration) == 0 || !registration->live) return -1;
    registration->live = false;
    // Another thread's list may still name it: it stays until the end.
    if (registration->owner != std::this_thread::get_id()) return 0;
    m_registrations.erase(registration);
  }
  // The entry leaves the list before the object is deleted, or the next delivery on this thread
  // would read freed memory.
  std::erase_if(t_registrations, [&](const ThreadRegistration& r) { return r.registration == registration; });
  delete registration;
  return 0;
}

// Calls the live handlers that the calling thread registered for this service and returns how many
// ran. The result keeps the last one's value: handlers returning 0 and 5 give a count of 2 and a
// result of 5. Without a match it is left untouched.
int HostRuntime::DeliverControllerMessage(const char* service, const void* message, std::size_t length,
                                          std::int32_t* result) {
  int count = 0;
  // A handler may register or unregister: the list is walked by index.
  for (std::size_t i = 0; i < t_registrations.size(); ++i) {
    if (t_registrations[i].serial != m_serial) continue;
    Registration* registration = t_registrations[i].registration;
    if (!registration->live.load(std::memory_order_relaxed) || registration->service != service) continue;
    const std::int32_t r = registration->handler(this, message, length);
    if (result != nullptr) *result = r;
    ++count;
  }
  return count;
}

// Drops only this thread's entries for this runtime; the registrations themselves stay in the
// runtime's set.
void HostRuntime::ForgetThreadRegistrations() {
  std::erase_if(t_registrations, [this](const ThreadRegistration& r) { return r.serial == m_serial; });
}

}  // namespace nwhost
