// http: GET of one path, again and again, on a kept-alive connection of
// cpp-httplib's client. Time to first byte is until the status line and
// headers are in; the full time until the last byte of the body.
#include <httplib.h>

#include <atomic>
#include <thread>

#include "generators.h"
#include "wire.h"

namespace nwtraffic {
namespace {

// Sends one GET at a time from the thread that calls Run. m_retryNs belongs to that thread alone,
// while m_aborted is atomic so that Abort can interrupt a request from another thread.
class Http final : public Generator {
 public:
  explicit Http(const GeneratorSettings& settings)
      : m_settings(settings),
        m_client(settings.target.host, settings.target.port) {
    m_originNs = settings.originNs;
    m_client.set_keep_alive(true);
    m_client.set_tcp_nodelay(true);
    m_client.set_connection_timeout(1, 0);
    // The client takes seconds and microseconds apart: 2500000 us becomes 2 s and 500000 us.
    const auto seconds = static_cast<time_t>(settings.timeoutUs / 1'000'000);
    m_client.set_read_timeout(seconds, static_cast<time_t>(settings.timeoutUs % 1'000'000));
    m_client.set_write_timeout(seconds, static_cast<time_t>(settings.timeoutUs % 1'000'000));
  }

  // The deadline is checked between requests only, so one begun just before untilNs may end after
  // it and still counts for the phase passed in.
  void Run(std::int64_t untilNs, std::size_t phase, ThreadRecorder& recorder) override {
    while (MonotonicNs() < untilNs && !m_aborted.load()) {
      if (m_retryNs > MonotonicNs()) {
        // The pause after a failure is cut at untilNs so that Run returns on time; what is left of
        // it carries over to the next call through m_retryNs.
        const std::int64_t wait = std::min(untilNs, m_retryNs) - MonotonicNs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        continue;
      }
      const std::int64_t start = MonotonicNs();
      std::int64_t headers = 0;
      std::uint64_t body = 0;
      // The first callback runs once the headers are in, the second for each piece of the body,
      // which is counted and not kept. Returning true lets the transfer go on.
      const httplib::Result result = m_client.Get(
          m_settings.path,
          [&](const httplib::Response&) {
            headers = MonotonicNs();
            return true;
          },
          [&](const char*, std::size_t length) {
            body += length;
            return true;
          });
      const std::int64_t end = MonotonicNs();
      if (m_aborted.load()) return;  // cut at the end of the run: neither answered nor failed
      if (!result) {
        Fail(phase, end, "http: " + httplib::to_string(result.error()), recorder);
      } else if (result->status != 200) {
        Fail(phase, end, "http: status " + std::to_string(result->status) + " for " + m_settings.path, recorder);
      } else {
        PhaseStats& stats = recorder.Phase(phase);
        // Falls back to the end time if no header time was taken, since a zero there would make
        // the difference negative.
        stats.ttfbUs.Record(static_cast<std::uint64_t>(((headers != 0 ? headers : end) - start) / 1000));
        recorder.Bytes(phase, AtUs(end), body);
        recorder.Rtt(phase, AtUs(end), static_cast<std::uint64_t>((end - start) / 1000));
      }
    }
  }

  void Abort() override {
    // The flag must be set before stop(): the request that stop() breaks off then finds it set,
    // and Run returns without recording an error.
    m_aborted.store(true);
    m_client.stop();
  }

 private:
  void Fail(std::size_t phase, std::int64_t now, const std::string& why, ThreadRecorder& recorder) {
    recorder.Error(phase, AtUs(now), why);
    m_retryNs = now + m_settings.retryUs * 1000;
  }

  GeneratorSettings m_settings;
  httplib::Client m_client;
  std::int64_t m_retryNs = 0;
  std::atomic<bool> m_aborted{false};
};

}  // namespace

std::unique_ptr<Generator> MakeHttp(const GeneratorSettings& settings) { return std::make_unique<Http>(settings); }

}  // namespace nwtraffic
