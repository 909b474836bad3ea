/*
 * Serves a small HTTP/1.x interface with JSON answers on the event loop. Open binds the listener
 * and Start begins accepting; each accepted socket becomes a Connection that gathers bytes, parses
 * a head with ReadHead, waits for the body, gets its answer from Serve and writes it before it
 * looks at the next request. A connection has one read or write under way at a time, and its
 * pending handlers keep it alive, since the endpoint itself holds weak pointers.
 */
#include "emulator/control_endpoint.h"

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "emulator/stats.h"
#include "wanscript/parser.h"
#include "wanscript/writer.h"

namespace nwemu {
namespace {

// Setting bit 0x20 folds ASCII letters to lower case without regard to locale. The sizes are
// compared first, so the walk cannot run past the end of `b`.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Strips blanks and tabs, the optional white space HTTP allows around a header's value; text of
// nothing else comes back empty.
std::string_view Trim(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// Compares every byte whatever the first difference, so the time an answer
// takes does not tell how much of a guessed token was right.
bool SameToken(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < given.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ token[i]);
  return differ == 0;
}

const char* Reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The quotes around the message come from JsonString, which is why none are written here.
std::string ErrorBody(std::string_view why) { return "{\"error\":" + JsonString(std::string(why)) + "}"; }

std::string Response(int code, const std::string& body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + Reason(code) + "\r\n";
  // The extra byte is the newline added after the body: "{}" is announced as 3. A wrong count
  // would throw off the client's reading of the next answer.
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n";
  // HTTP requires a 401 to name the scheme the client should use.
  if (code == 401) out += "WWW-Authenticate: Bearer\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  out += '\n';
  return out;
}

// The head of one request, as far as this endpoint needs it.
struct Head {
  std::string method, path, authorization;
  std::size_t length = 0;
  bool close = false;
  bool expectContinue = false;
  int refuse = 0;  // an HTTP status that answers the request before its body
  std::string why;
};

// Takes the request line and headers, the last line's CRLF included but not the blank line after
// it. The first problem found ends the parse with a status in `refuse`.
Head ReadHead(std::string_view head) {
  Head out;
  auto fail = [&out](int code, std::string why) {
    out.refuse = code;
    out.why = std::move(why);
    // A refused request's body is not read, so where the next request starts is unknown and the
    // connection has to end.
    out.close = true;
    return out;
  };
  auto lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: a missing one or a third is malformed.
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400, "malformed request line");
  }
  const std::string_view version = requestLine.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(400, "not an HTTP/1.x request");
  out.method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // The query is dropped, so "/stats?x=1" is served as "/stats".
  target = target.substr(0, target.find('?'));
  out.path = target;
  // HTTP/1.1 keeps the connection by default and 1.0 closes it; a Connection header below may
  // override either.
  out.close = version == "HTTP/1.0";
  bool sawLength = false;
  head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(400, "malformed header line");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualNoCase(name, "content-length")) {
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The number must fill the whole value: an overflow, a sign or trailing text is refused. A
      // repeated header passes only with the same length, since two lengths would leave the body's
      // end in doubt.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
          (sawLength && length != out.length)) {
        return fail(400, "bad Content-Length");
      }
      sawLength = true;
      out.length = length;
    } else if (EqualNoCase(name, "transfer-encoding")) {
      // Next finds the end of a body by its length alone, so a chunked one could not be told from
      // the request after it.
      return fail(501, "no transfer codings: send the body with a Content-Length");
    } else if (EqualNoCase(name, "connection")) {
      if (EqualNoCase(value, "close")) out.close = true;
      if (EqualNoCase(value, "keep-alive")) out.close = false;
    } else if (EqualNoCase(name, "authorization")) {
      out.authorization = value;
    } else if (EqualNoCase(name, "expect")) {
      if (!EqualNoCase(value, "100-continue")) return fail(400, "unknown expectation");
      out.expectContinue = true;
    }
  }
  // Checked before the connection waits for the body, so an oversized message is refused on its
  // announced length.
  if (out.length > wanscript::kMaxMessageBytes) {
    return fail(413, "a message is at most " + std::to_string(wanscript::kMaxMessageBytes) + " bytes");
  }
  return out;
}

}  // namespace

// Takes "PORT", ":PORT", "ADDRESS:PORT" or "[IPV6]:PORT"; without an address the defaults of
// ControlAddress stand. `*out` is written on success only.
bool ParseControlAddress(std::string_view text, ControlAddress* out, std::string* error) {
  ControlAddress address;
  std::string_view port = text;
  // The last colon splits off the port. A bare "::1" therefore splits into host ":" and port "1",
  // and the colon left in the host gets it refused below.
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      *error = "--control: an IPv6 address goes in brackets, as [::1]:PORT";
      return false;
    }
    if (!host.empty()) {
      asio::error_code ec;
      const auto ip = asio::ip::make_address(std::string(host), ec);
      if (ec) {
        *error = "--control: '" + std::string(host) + "' is not a numeric address";
        return false;
      }
      address.host = ip.to_string();
      // Open reads this flag to decide whether a token is required.
      address.loopback = ip.is_loopback();
    }
  }
  // Wider than a port, so that 70000 is seen to be out of range instead of wrapping to 4464.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    *error = "--control: expected PORT or ADDRESS:PORT (port 0 to 65535), got '" + std::string(text) + "'";
    return false;
  }
  address.port = static_cast<std::uint16_t>(value);
  *out = std::move(address);
  return true;
}

// One client's connection: requests read and answered in turn (a client may
// send the next before the answer, and keep the connection for more).
class ControlEndpoint::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ControlEndpoint& owner, asio::ip::tcp::socket socket)
      : m_owner(owner), m_socket(std::move(socket)), m_idle(m_socket.get_executor()) {}

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() {
    ArmIdle();
    Next();
  }
  // Pending operations then finish with an error and drop their references, which frees the
  // connection. Calling it again does no harm.
  void Close() {
    asio::error_code ignored;
    m_socket.close(ignored);
    m_idle.cancel();
  }

 private:
  void ArmIdle() {
    // Setting a new expiry cancels the earlier wait, which returns with an error and closes
    // nothing. The timer is set at the start and after each full answer, not on each read, so a
    // request that trickles in gets no extra time.
    m_idle.expires_after(std::chrono::seconds(kIdleSeconds));
    m_idle.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Close();
    });
  }

  // Answers what has arrived whole, else reads more.
  void Next() {
    const auto headEnd = m_in.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      // Bounds what a client can make the endpoint hold while the head's end has not come; the
      // check below covers a head that arrived whole.
      if (m_in.size() > kMaxHeaderBytes) return Finish(431, ErrorBody("request head too large"), true);
      return Read();
    }
    if (headEnd + 4 > kMaxHeaderBytes) return Finish(431, ErrorBody("request head too large"), true);
    // The head is parsed once and kept while the body comes in, as Next runs again after every
    // read.
    if (!m_head) {
      m_head = std::make_unique<Head>(ReadHead(std::string_view(m_in).substr(0, headEnd + 2)));
      if (m_head->refuse != 0) return Finish(m_head->refuse, ErrorBody(m_head->why), true);
      // The interim answer is sent only if the body is not here yet. As `m_head` stays set, the
      // next pass skips this block and it is not sent twice.
      if (m_head->expectContinue && m_in.size() < headEnd + 4 + m_head->length) {
        return Write("HTTP/1.1 100 Continue\r\n\r\n", false, true);
      }
    }
    if (m_in.size() < headEnd + 4 + m_head->length) return Read();
    // A view into `m_in`, so Serve has to finish with it before the erase below.
    const std::string_view body = std::string_view(m_in).substr(headEnd + 4, m_head->length);
    const Answer answer = m_owner.Serve(m_head->method, m_head->path, m_head->authorization, body);
    // Copied out because `m_head` is reset before the answer is sent.
    const bool close = m_head->close;
    // Only this request is removed: with headEnd 80 and a 20-byte body, 104 bytes go, and a
    // request sent early behind it now starts at 0. Next takes it up after the write, so answers
    // keep the order of the requests.
    m_in.erase(0, headEnd + 4 + m_head->length);
    m_head.reset();
    Finish(answer.code, answer.body, close);
  }

  void Finish(int code, const std::string& body, bool close) { Write(Response(code, body, close), close, false); }

  void Read() {
    m_socket.async_read_some(asio::buffer(m_buffer), [self = shared_from_this()](const asio::error_code& ec,
                                                                                 std::size_t n) {
      // The client's end of stream arrives here as an error too.
      if (ec) return self->Close();
      self->m_in.append(self->m_buffer, n);
      self->Next();
    });
  }

  // `interim`: a 100 Continue, after which the same request goes on.
  void Write(std::string text, bool close, bool interim) {
    // Kept in a member because async_write needs the bytes to stay in place until its handler
    // runs.
    m_out = std::move(text);
    asio::async_write(m_socket, asio::buffer(m_out),
                      [self = shared_from_this(), close, interim](const asio::error_code& ec, std::size_t) {
                        if (ec || close) return self->Close();
                        // A 100 Continue does not renew the idle time, as its request is still
                        // unfinished.
                        if (!interim) self->ArmIdle();
                        self->Next();
                      });
  }

  ControlEndpoint& m_owner;
  asio::ip::tcp::socket m_socket;
  asio::steady_timer m_idle;
  std::string m_in;
  std::string m_out;
  std::unique_ptr<Head> m_head;  // of the request whose body is awaited
  char m_buffer[4096];
};

ControlEndpoint::ControlEndpoint(asio::io_context& io, MessageApplier& controller, Engine& engine, std::string token)
    : m_io(io), m_applier(controller), m_engine(engine), m_token(std::move(token)), m_acceptor(io) {}

ControlEndpoint::~ControlEndpoint() { Close(); }

bool ControlEndpoint::Open(const ControlAddress& where, std::string* error) {
  // Refused before a socket is opened, so the interface is not reachable from the network without
  // a token.
  if (!where.loopback && m_token.empty()) {
    *error = std::string("--control on a non-loopback address needs a token: --control-token TOKEN or ") +
             kControlTokenVariable;
    return false;
  }
  asio::error_code ec;
  // Each step below runs only if the ones before it succeeded, so `ec` holds the first failure.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(where.host, ec), where.port);
  if (!ec) m_acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted program bind its port again while connections of the last run are still in
  // TIME_WAIT.
  if (!ec) m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) m_acceptor.bind(endpoint, ec);
  if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "control endpoint " + FormatEndpoint(where.host, where.port) + ": " + ec.message();
    return false;
  }
  return true;
}

std::string ControlEndpoint::Url() const {
  asio::error_code ec;
  // Asked of the socket, so that with port 0 the address shows the port the system chose. It needs
  // a successful Open first.
  const auto local = m_acceptor.local_endpoint(ec);
  return "http://" + FormatEndpoint(local.address().to_string(), local.port());
}

void ControlEndpoint::Start() { Accept(); }

std::size_t ControlEndpoint::Connections() {
  // Finished connections do not take themselves off the list; their expired entries are dropped
  // here, before the count is compared with the limit.
  std::erase_if(m_connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
  return m_connections.size();
}

void ControlEndpoint::Accept() {
  m_acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    // Closing the acceptor completes the pending accept with an error; without this test the
    // handler would go on to accept again.
    if (m_closed) return;
    if (!ec) {
      if (Connections() >= kMaxConnections) {
        // Closed unanswered: a client that holds this many open is broken
        // or hostile, and the loop must keep its time for the traffic.
        asio::error_code ignored;
        socket.close(ignored);
      } else {
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        // Stored as a weak pointer: the handlers set up by Start are what keep the connection
        // alive after this block.
        m_connections.push_back(connection);
        connection->Start();
      }
    }
    // Accepting goes on after a failed accept as well, so one error does not end the service.
    Accept();
  });
}

void ControlEndpoint::Close() {
  if (m_closed) return;
  m_closed = true;
  asio::error_code ignored;
  m_acceptor.close(ignored);
  // Closing a connection runs none of its handlers in place and leaves this list alone, so the
  // loop may call it while iterating.
  for (const auto& weak : m_connections) {
    if (const auto connection = weak.lock()) connection->Close();
  }
  m_connections.clear();
}

ControlEndpoint::Answer ControlEndpoint::Serve(std::string_view method, std::string_view path,
                                               std::string_view authorization, std::string_view body) {
  // Comes before the path is looked at, so without the token an unknown path gets 401 like the
  // others.
  if (!m_token.empty()) {
    constexpr std::string_view kScheme = "Bearer ";
    // The value must be longer than the scheme, so "Bearer " with nothing after it fails without a
    // comparison.
    const bool bearer = authorization.size() > kScheme.size() && EqualNoCase(authorization.substr(0, kScheme.size()), kScheme);
    if (!bearer || !SameToken(Trim(authorization.substr(kScheme.size())), m_token)) {
      return {401, ErrorBody("this endpoint needs its token: Authorization: Bearer TOKEN")};
    }
  }
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (path == "/message") {
    if (!post) return {405, ErrorBody("/message takes POST")};
    ++m_messages;
    const Reply reply = m_applier.Handle(body);
    if (reply.status != 0) ++m_rejected;
    // Status 0 gives 200, 1 gives 400 and anything else 422; the body carries the status itself as
    // well.
    const int code = reply.status == 0 ? 200 : (reply.status == 1 ? 400 : 422);
    return {code, "{\"status\":" + std::to_string(reply.status) + ",\"reply\":" + JsonString(reply.text) + "}"};
  }
  if (path == "/stats" || path == "/profiles" || path == "/health") {
    // A known path with the wrong method gets 405, an unknown path 404.
    if (!get) return {405, ErrorBody(std::string(path) + " takes GET")};
  } else {
    return {404, ErrorBody("no such resource: POST /message, GET /stats, /profiles or /health")};
  }
  // Asked of the applier as a "stats" message, but not counted in `m_messages`, which counts POSTs
  // to /message alone.
  if (path == "/stats") return {200, m_applier.Handle("stats").text};
  if (path == "/profiles") {
    const std::string& inForce = m_applier.InForce();
    // No profile in force is shown as a JSON null, not as an empty name.
    std::string out = "{\"in_force\":" + (inForce.empty() ? std::string("null") : JsonString(inForce));
    out += ",\"profiles\":[";
    const auto& profiles = m_applier.Profiles();
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      if (i != 0) out += ',';
      out += "{\"name\":" + JsonString(profiles[i].name) +
             ",\"script\":" + JsonString(wanscript::FormatProfile(profiles[i])) + "}";
    }
    return {200, out + "]}"};
  }
  // Room enough: the fixed text is about 61 characters, the three counters at most 20 digits each
  // and the uptime about 15.
  char health[200];
  std::snprintf(health, sizeof health,
                "{\"status\":\"ok\",\"uptime_s\":%.3f,\"routes\":%zu,\"messages\":%llu,\"rejected\":%llu}",
                static_cast<double>(Now() - m_engine.Start()) / kNanosPerSecond, m_engine.Bound().size(),
                static_cast<unsigned long long>(m_messages),
                static_cast<unsigned long long>(m_rejected));
  return {200, health};
}

}  // namespace nwemu
