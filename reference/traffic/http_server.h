// The own upstream's HTTP/1.1 server on one of its event loops: GET /1k,
// /64k, /1m and /bytes/N, on kept-alive connections without a cap on the
// requests each carries, behind a listen backlog as long as the system
// allows.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <string>

#include "traffic/http_request.h"

namespace nwtraffic {

// Stands for the work a real service would do per answer (tests only): in
// CPU time of the calling thread, so that the load it adds does not depend
// on how busy the machine is.
void SpendThreadCpu(std::int64_t ns);
// The kernel's backlog of a listening socket (-1: not known).
int ListenBacklog(int fd);

class HttpServer {
 public:
  HttpServer(asio::io_context& io, std::int64_t spendNs, std::atomic<std::uint64_t>* answers)
      : m_acceptor(io), m_spendNs(spendNs), m_answers(answers) {}

  // Listens with SO_REUSEPORT, so that every loop's server shares the port.
  std::string Bind(const asio::ip::tcp::endpoint& endpoint);
  std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }
  void Accept();
  int Backlog() { return ListenBacklog(m_acceptor.native_handle()); }

 private:
  asio::ip::tcp::acceptor m_acceptor;
  std::int64_t m_spendNs;
  std::atomic<std::uint64_t>* m_answers;
};

}  // namespace nwtraffic
