#include "reverse-proxy/proxy_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/http/httptime.h"
#include "base/http/status.h"
#include "base/strings.h"
#include "reverse-proxy/read_clock.h"
#include "reverse-proxy/tunnel.h"
#include "reverse-proxy/upstream_pool.h"

namespace pelmor::reverseproxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;
template <typename T>
using Task = asio::awaitable<T>;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

constexpr size_t kPiece = 64 << 10;
// A client's request head: room for the cookies of many apps on one name, and little for a client
// that holds many connections with heads that never end.
constexpr size_t kRequestHeaderLimit = 64 << 10;
constexpr size_t kAnswerHeaderLimit = 1 << 20;
// Descriptors kept for everything but client and app connections: listeners, mDNS, files, the
// gate's questions.
constexpr size_t kReservedDescriptors = 128;
// What a locally answered request may still send of its body for the connection to stay open.
constexpr size_t kMaxDrainBytes = 256 << 10;
// What a kept-alive TLS connection reads while it waits for its next request.
constexpr size_t kIdleRead = 1 << 10;

auto failsInto(ErrorCode& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Allocates exactly what is asked. For the wait of an idle connection, which may last long:
// asio's own recycling would hand it the block of the largest operation its thread ran last.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

bool hopByHop(std::string_view key) {
  static constexpr std::array<std::string_view, 9> kNames = {"Connection",
                                                             "Proxy-Connection",
                                                             "Keep-Alive",
                                                             "Proxy-Authenticate",
                                                             "Proxy-Authorization",
                                                             "Te",
                                                             "Trailer",
                                                             "Transfer-Encoding",
                                                             "Upgrade"};
  for (std::string_view name : kNames) {
    if (http::EqualFold(key, name)) return true;
  }
  return false;
}

template <typename Fields>
http::Header headerOf(const Fields& fields) {
  http::Header header;
  for (const auto& field : fields) {
    header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  return header;
}

void appendFields(std::string& out, const http::Header& header) {
  for (const http::Header::Field& field : header.fields()) {
    out += field.key;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
}

// The request as the handler sees it: its head, the path decoded as Go's server decodes it.
http::Request requestOf(const RequestParser& parser, const std::string& remote) {
  const auto& head = parser.get();
  http::Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.proto = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  request.header = headerOf(head);
  request.host = request.header.Get("Host");
  request.remote_addr = remote;
  size_t question = request.target.find('?');
  std::string_view raw_path = std::string_view(request.target).substr(0, question);
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    size_t slash = raw_path.find('/', raw_path.find("//") + 2);
    raw_path = slash == std::string_view::npos ? "/" : raw_path.substr(slash);
  }
  auto decoded = http::PathUnescape(raw_path);
  request.path = decoded ? *decoded : std::string(raw_path);
  request.raw_query = question == std::string::npos ? "" : request.target.substr(question + 1);
  request.content_length =
      parser.content_length() ? static_cast<int64_t>(*parser.content_length()) : -1;
  if (!parser.content_length() && !parser.chunked()) request.content_length = 0;
  return request;
}

// One event-loop thread with the upstream connections of the client connections it runs.
struct Loop {
  explicit Loop(const ProxyServerOptions& options)
      : header(options.read_header_timeout),
        idle(options.idle_timeout),
        body(options.body_read_timeout) {
    for (ReadWatch* watch : {&header, &idle, &body}) watch->Open(io);
  }
  // The timers go while the loop stands; connections still suspended go with the loop after,
  // their clocks leaving the watches, which go last.
  ~Loop() {
    for (ReadWatch* watch : {&header, &idle, &body}) watch->Close();
  }

  ReadWatch header;  // a handshake or a request's head
  ReadWatch idle;    // a kept-alive connection's wait for its next request
  ReadWatch body;    // each pause in a request's body
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  UpstreamPool pool{io};
  std::jthread thread;
};

// A client by its address alone, an IPv4 one the same however it came.
asio::ip::address clientOf(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

std::size_t ConnectionLimit(unsigned servers) {
  rlimit limit{};
  std::size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : limit.rlim_cur;
  }
  std::size_t spare =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  return std::max<std::size_t>(1, spare / (3 * std::max(1u, servers)));
}

struct ProxyServer::Impl {
  Impl(Handler handler, CertReloader* certs, base::Logf log, ProxyServerOptions options)
      : handler(std::move(handler)),
        certs(certs),
        log(std::move(log)),
        options(std::move(options)),
        tls(asio::ssl::context::tls_server),
        blocking(std::max(1u, this->options.blocking_threads)) {
    if (certs) setUpTls();
    unsigned threads = this->options.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    if (this->options.max_connections == 0) this->options.max_connections = ConnectionLimit(1);
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>(this->options));
    for (auto& loop : loops) {
      loop->thread = std::jthread([io = &loop->io] { io->run(); });
    }
  }

  ~Impl() {
    shutdownLive();
    blocking.join();
    for (auto& loop : loops) {
      loop->work.reset();
      loop->io.stop();
      loop->thread.join();
    }
    // The acceptors before the loop they are registered with; connections still suspended go
    // with their loops, while the lock and the TLS context they use still stand.
    acceptors.clear();
    loops.clear();
  }

  void setUpTls() {
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Every handshake takes the pair the reloader holds now; without one the handshake fails.
    SSL_CTX_set_cert_cb(
        ctx,
        [](SSL* ssl, void* arg) -> int {
          return static_cast<CertReloader*>(arg)->UseOn(ssl) ? 1 : 0;
        },
        certs);
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) -> int {
          static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          }
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }

  base::Result<std::string> listen(std::string_view address) {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Fail(base::Errorf("listen tcp {}: missing port in address", address));
    }
    std::string host(address.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string port(address.substr(colon + 1));
    ErrorCode ec;
    tcp::endpoint endpoint;
    unsigned long number = 0;
    try {
      number = std::stoul(port);
    } catch (...) {
      return base::Fail(base::Errorf("listen tcp {}: unknown port", address));
    }
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(number));
    } else {
      auto ip = asio::ip::make_address(host, ec);
      if (ec) return base::Fail(base::Errorf("listen tcp {}: no such host", address));
      endpoint = tcp::endpoint(ip, static_cast<unsigned short>(number));
    }
    auto acceptor = std::make_unique<tcp::acceptor>(loops.front()->io);
    auto bind = [&](const tcp::endpoint& at) {
      acceptor->close(ec);
      acceptor->open(at.protocol(), ec);
      if (ec) return;
      acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (at.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
      acceptor->bind(at, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    };
    bind(endpoint);
    if (ec && host.empty()) {
      // No IPv6 here: every IPv4 address then.
      bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(number)));
    }
    if (ec) {
      return base::Fail(base::Errorf("listen tcp {}: bind: {}", address, systemText(ec)));
    }
    std::string bound = addressText(acceptor->local_endpoint(ec));
    acceptors.push_back(std::move(acceptor));
    return bound;
  }

  base::Status serve(const base::Context& ctx) {
    if (acceptors.empty()) return base::Fail(base::Errorf("serve: no listener"));
    {
      std::lock_guard lock(mu);
      accepting = acceptors.size();
    }
    auto stopping = ctx.OnCancel([this] {
      {
        std::lock_guard lock(mu);
        cancelled = true;
      }
      // The acceptors belong to the first loop's thread, which closes them.
      asio::post(loops.front()->io, [this] { closeAcceptors(); });
      shutdownLive();
    });
    for (auto& acceptor : acceptors) {
      asio::co_spawn(loops.front()->io, acceptLoop(*acceptor), asio::detached);
    }
    std::unique_lock lock(mu);
    ended.wait(lock, [this] { return accepting == 0 && (cancelled || failure); });
    if (failure) return base::Fail(*failure);
    // Every connection closes before Serve returns.
    ended.wait(lock, [this] { return live.empty(); });
    return {};
  }

  Task<void> acceptLoop(tcp::acceptor& acceptor) {
    size_t next = 0;
    for (;;) {
      Loop& loop = *loops[next++ % loops.size()];
      ErrorCode ec;
      tcp::socket socket = co_await acceptor.async_accept(loop.io, failsInto(ec));
      {
        std::lock_guard lock(mu);
        if (cancelled || failure) break;
      }
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted) {
          // Go's server backs off and tries again on a temporary accept error.
          asio::steady_timer backoff(acceptor.get_executor(), std::chrono::milliseconds(5));
          co_await backoff.async_wait(failsInto(ec));
          continue;
        }
        std::lock_guard lock(mu);
        failure = base::Errorf("accept tcp: {}", ec.message());
        closeAcceptors();
        break;
      }
      std::shared_ptr<Live> admitted = admit(socket);
      if (!admitted) {
        // Refused: closed at once, so that the client learns it and the descriptor comes back.
        socket.close(ec);
        continue;
      }
      asio::co_spawn(loop.io, connection(std::move(socket), std::move(admitted), loop),
                     asio::detached);
    }
    std::lock_guard lock(mu);
    --accepting;
    ended.notify_all();
  }

  void closeAcceptors() {
    for (auto& acceptor : acceptors) {
      ErrorCode ignored;
      acceptor->close(ignored);
    }
  }

  // Connections of one client address, and whether its refusals were logged since it last had
  // none.
  struct Client {
    std::size_t connections = 0;
    bool told = false;
  };

  // A connection's registration while it (or its tunnel) is open, so that a stop can end it and
  // the caps count it. Made under the lock.
  struct Live {
    Impl& impl;
    int fd;
    std::map<asio::ip::address, Client>::iterator client;
    Live(Impl& impl, int fd, std::map<asio::ip::address, Client>::iterator client)
        : impl(impl), fd(fd), client(client) {
      impl.live.insert(fd);
      ++client->second.connections;
    }
    ~Live() {
      std::lock_guard lock(impl.mu);
      impl.live.erase(fd);
      if (--client->second.connections == 0) impl.clients.erase(client);
      // Full again later is worth a line again, once most of the room came back.
      if (impl.live.size() < impl.options.max_connections * 3 / 4) impl.full_told = false;
      if (impl.live.empty()) impl.ended.notify_all();
    }
  };

  // The new connection's registration, or null when it is one too many, for its client or for
  // all: the newest is refused, so that the connections in use stay served. A refusal is logged
  // once, naming the client; again for that client once all its connections are gone, and for
  // want of room in all once most of it came back.
  std::shared_ptr<Live> admit(tcp::socket& socket) {
    ErrorCode ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return nullptr;
    asio::ip::address address = clientOf(remote);
    std::string told;
    std::shared_ptr<Live> admitted;
    {
      std::lock_guard lock(mu);
      auto client = clients.try_emplace(address).first;
      if (client->second.connections >= options.max_connections_per_client) {
        if (!client->second.told) {
          client->second.told = true;
          told = fmt::format("http: {} holds {} connections; refusing more from it",
                             address.to_string(), client->second.connections);
        }
      } else if (live.size() >= options.max_connections) {
        if (!full_told) {
          full_told = true;
          told = fmt::format("http: {} connections open; refusing new ones, the first from {}",
                             live.size(), address.to_string());
        }
      } else {
        admitted = std::make_shared<Live>(*this, socket.native_handle(), client);
      }
      if (client->second.connections == 0) clients.erase(client);
    }
    if (!told.empty()) log("{}", told);
    return admitted;
  }

  void shutdownLive() {
    std::lock_guard lock(mu);
    for (int fd : live) ::shutdown(fd, SHUT_RDWR);
  }

  // A client connection between its requests: what it keeps while it waits for the next, which
  // is no coroutine (their frames go with each request) and no buffer of a plain connection. Its
  // stream is shared as a part of it (a tunnel keeps the whole).
  template <typename Stream>
  struct Session {
    template <typename... StreamArgs>
    Session(std::shared_ptr<Live> live, std::string remote, Loop& loop, int fd,
            StreamArgs&&... stream_args)
        : stream(std::forward<StreamArgs>(stream_args)...),
          live(std::move(live)),
          remote(std::move(remote)),
          loop(loop),
          clock(loop.header, fd) {}
    // Before the registration, so that the descriptor is deregistered before it closes (a
    // closed number may be reused by the next connection at once).
    Stream stream;
    std::shared_ptr<Live> live;
    std::string remote;
    Loop& loop;
    ReadClock clock;
    beast::flat_buffer buffer;
  };

  Task<void> connection(tcp::socket socket, std::shared_ptr<Live> admitted, Loop& loop) {
    ErrorCode ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote = addressText(socket.remote_endpoint(ec));
    int fd = socket.native_handle();
    {
      // A stop that came while this connection was being accepted.
      std::lock_guard lock(mu);
      if (cancelled) co_return;
    }
    if (certs) {
      auto session = std::make_shared<Session<TlsStream>>(std::move(admitted), std::move(remote),
                                                          loop, fd, std::move(socket), tls);
      session->clock.Start(loop.header);
      co_await session->stream.async_handshake(asio::ssl::stream_base::server, failsInto(ec));
      session->clock.Stop();
      if (!ec) co_await serve(std::move(session));
    } else {
      co_await serve(std::make_shared<Session<tcp::socket>>(std::move(admitted), std::move(remote),
                                                            loop, fd, std::move(socket)));
    }
  }

  // Serves the session's requests while they come back to back; once it waits for its next, a
  // wait without a coroutine takes it over, and starts this again when the request comes.
  template <typename Stream>
  Task<void> serve(std::shared_ptr<Session<Stream>> session) {
    constexpr bool tls_on = std::is_same_v<Stream, TlsStream>;
    try {
      for (;;) {
        bool more;
        {
          std::shared_ptr<Stream> stream(session, &session->stream);
          more = co_await exchange(stream, session->buffer, session->remote, tls_on, session->loop,
                                   session->clock, session->live);
        }
        if (!more) break;
        if (session->buffer.size() == 0) co_return awaitNext(std::move(session));
      }
    } catch (const std::exception& e) {
      log("http: panic serving {}: {}", session->remote, e.what());
    }
    if constexpr (tls_on) {
      // Unless a tunnel holds it now.
      ErrorCode ec;
      if (session.use_count() == 1) {
        session->stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      }
    }
  }

  // A kept-alive connection waits for its next request for the idle time; the header's time
  // starts at its first byte. A plain one waits for the socket to read as ready; a TLS one reads
  // the next record's first bytes (the session then holds that little buffer).
  template <typename Stream>
  void awaitNext(std::shared_ptr<Session<Stream>> session) {
    Session<Stream>& held = *session;
    held.buffer.shrink_to_fit();
    held.clock.Start(held.loop.idle);
    auto resume = [this, session = std::move(session)](ErrorCode ec, size_t n) mutable {
      session->buffer.commit(n);
      session->clock.Stop();
      if (ec) return;
      Loop& loop = session->loop;
      asio::co_spawn(loop.io, serve(std::move(session)), asio::detached);
    };
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      held.stream.async_wait(tcp::socket::wait_read,
                             asio::bind_allocator(ExactAllocator<void>(),
                                                  [resume = std::move(resume)](
                                                      ErrorCode ec) mutable { resume(ec, 0); }));
    } else {
      held.stream.async_read_some(held.buffer.prepare(kIdleRead),
                                  asio::bind_allocator(ExactAllocator<void>(), std::move(resume)));
    }
  }

  template <typename Stream>
  Task<bool> writeAll(Stream& stream, std::string_view bytes) {
    ErrorCode ec;
    co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), failsInto(ec));
    co_return !ec;
  }

  // Answers from the proxy itself, Go's server framing: Content-Length and Date.
  template <typename Stream>
  Task<bool> answer(Stream& stream, const http::Response& response, bool head_only, bool keep) {
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\n", response.status, http::StatusText(response.status));
    appendFields(out, response.header);
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Date: " +
           http::FormatTime(
               std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now())) +
           "\r\n";
    if (!keep) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_only) out += response.body;
    co_return co_await writeAll(stream, out);
  }

  // The handler's decision, its `later` step run on the blocking pool.
  Task<Decision> decide(http::Request& request, bool tls_on) {
    Decision decision = handler(request, tls_on);
    while (decision.later) {
      std::function<Decision()> later = std::move(decision.later);
      decision = co_await asio::co_spawn(
          blocking, [&later]() -> Task<Decision> { co_return later(); }, asio::use_awaitable);
    }
    co_return decision;
  }

  // One request and its answer; whether the connection goes on to the next.
  template <typename Stream>
  Task<bool> exchange(const std::shared_ptr<Stream>& stream, beast::flat_buffer& buffer,
                      const std::string& remote, bool tls_on, Loop& loop, ReadClock& clock,
                      const std::shared_ptr<Live>& live) {
    RequestParser parser;
    parser.body_limit(boost::none);
    parser.header_limit(kRequestHeaderLimit);
    ErrorCode ec;
    clock.Start(loop.header);
    co_await bhttp::async_read_header(*stream, buffer, parser, failsInto(ec));
    clock.Stop();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await answer(*stream, http::Error("431 Request Header Fields Too Large", 431), false,
                        false);
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::ssl::error::stream_truncated && buffer.size() > 0) {
        co_await answer(*stream, http::Error("400 Bad Request", 400), false, false);
      }
      co_return false;
    }
    http::Request request = requestOf(parser, remote);
    Decision decision = co_await decide(request, tls_on);
    bool keep = parser.get().keep_alive();
    bool head_only = parser.get().method() == bhttp::verb::head;
    BodyClock body{clock, loop.body};
    if (decision.answer) {
      if (!co_await drain(*stream, buffer, parser, body)) keep = false;
      co_return co_await answer(*stream, *decision.answer, head_only, keep) && keep;
    }
    co_return co_await forward(stream, buffer, parser, decision.outgoing, keep, loop, body, live);
  }

  // The client connection's clock while its request's body arrives: each read has the body's
  // pause time.
  struct BodyClock {
    ReadClock& clock;
    ReadWatch& watch;
    void Start() { clock.Start(watch); }
    void Stop() { clock.Stop(); }
  };

  // Reads what is left of a body the proxy answered without; false past the limit or an error.
  template <typename Stream>
  Task<bool> drain(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                   BodyClock& clock) {
    if (parser.is_done()) co_return true;
    auto sink = std::make_unique<std::array<char, kPiece>>();
    size_t total = 0;
    while (!parser.is_done()) {
      parser.get().body().data = sink->data();
      parser.get().body().size = sink->size();
      ErrorCode ec;
      clock.Start();
      co_await bhttp::async_read_some(stream, buffer, parser, failsInto(ec));
      clock.Stop();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
      total += sink->size() - parser.get().body().size;
      if (total > kMaxDrainBytes) co_return false;
    }
    co_return true;
  }

  template <typename Stream>
  Task<bool> forward(std::shared_ptr<Stream> stream, beast::flat_buffer& buffer,
                     RequestParser& parser, Outgoing& outgoing, bool keep, Loop& loop,
                     BodyClock& body, std::shared_ptr<Live> live) {
    auto& head = parser.get();
    bool has_body = !parser.is_done();
    bool chunked = parser.chunked();
    bool upgrade = outgoing.header.Has("Upgrade");
    // The client waits for a go-ahead before its body; this hop gives it as it starts reading.
    bool expects = http::EqualFold(outgoing.header.Get("Expect"), "100-continue");
    if (expects) outgoing.header.Del("Expect");

    std::string out = fmt::format("{} {} HTTP/1.1\r\n", head.method_string(), outgoing.target);
    appendFields(out, outgoing.header);
    if (parser.content_length()) {
      out += "Content-Length: " + std::to_string(*parser.content_length()) + "\r\n";
    } else if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    out += "\r\n";

    auto fail = [&](std::string why) -> Task<bool> {
      log("http: proxy error: {}", why);
      bool kept = keep && co_await drain(*stream, buffer, parser, body);
      http::Response bad_gateway;
      bad_gateway.status = 502;
      co_return co_await answer(*stream, bad_gateway, false, kept) && kept;
    };

    std::optional<tcp::socket> upstream;
    bool reused = false;
    beast::flat_buffer up_buffer;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> reply;
    // A kept connection the upstream has meanwhile closed fails before any answer; the request is
    // tried once more on a new connection when no body byte has gone out yet.
    for (int attempt = 0; attempt < 2; ++attempt) {
      upstream = takeUpstream(outgoing.authority, loop, has_body);
      reused = upstream.has_value();
      if (!upstream) {
        auto dialed = co_await loop.pool.Dial(outgoing.authority);
        if (!dialed) co_return co_await fail(dialed.error().message());
        upstream = std::move(*dialed);
      }
      ErrorCode ec;
      if (has_body && expects && !co_await writeAll(*stream, "HTTP/1.1 100 Continue\r\n\r\n")) {
        co_return false;
      }
      if (!has_body) {
        co_await asio::async_write(*upstream, asio::buffer(out), failsInto(ec));
        if (ec) {
          if (reused && attempt == 0) continue;
          co_return co_await fail(
              fmt::format("write tcp {}: {}", outgoing.authority, ec.message()));
        }
      } else if (auto sent =
                     co_await sendBody(out, *stream, buffer, parser, *upstream, chunked, &body);
                 !sent) {
        co_return co_await fail(sent.error().message());
      }
      up_buffer.clear();
      for (;;) {
        reply.emplace();
        reply->body_limit(boost::none);
        reply->header_limit(kAnswerHeaderLimit);
        if (head.method() == bhttp::verb::head) reply->skip(true);
        co_await bhttp::async_read_header(*upstream, up_buffer, *reply, failsInto(ec));
        if (ec) break;
        int status = reply->get().result_int();
        // Interim answers other than a switch of protocols are this hop's.
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
      }
      if (ec) {
        if (reused && !has_body && attempt == 0 && up_buffer.size() == 0) continue;
        co_return co_await fail(
            ec == bhttp::error::end_of_stream || ec == asio::error::eof
                ? "EOF"
                : fmt::format("read tcp {}: {}", outgoing.authority, ec.message()));
      }
      break;
    }

    auto& answer_head = reply->get();
    int status = answer_head.result_int();
    http::Header answer_header;
    for (const auto& field : answer_head) {
      std::string key(field.name_string());
      if (!hopByHop(key) && !http::EqualFold(key, "Content-Length")) {
        answer_header.Add(key, std::string(field.value()));
      }
    }

    if (status == 101 && upgrade) {
      std::string line = "HTTP/1.1 101 Switching Protocols\r\n";
      appendFields(line, answer_header);
      line += "Connection: Upgrade\r\nUpgrade: " + std::string(answer_head[bhttp::field::upgrade]) +
              "\r\n\r\n";
      ErrorCode ec;
      co_await asio::async_write(*stream, asio::buffer(line), failsInto(ec));
      if (!ec && up_buffer.size() > 0) {
        co_await asio::async_write(*stream, up_buffer.data(), failsInto(ec));
      }
      if (!ec && buffer.size() > 0) {
        co_await asio::async_write(*upstream, buffer.data(), failsInto(ec));
      }
      if (ec) co_return false;
      auto tunnel = std::make_shared<Tunnel<Stream>>(stream, std::move(*upstream), live);
      tunnel->Start();
      co_return false;
    }

    bool bodyless = head.method() == bhttp::verb::head || status == 204 || status == 304;
    bool rechunk = false;
    std::string line = fmt::format("HTTP/1.1 {} {}\r\n", status, answer_head.reason());
    appendFields(line, answer_header);
    if (reply->content_length()) {
      line += "Content-Length: " + std::to_string(*reply->content_length()) + "\r\n";
    } else if (!bodyless && !reply->is_done()) {
      if (head.version() >= 11) {
        rechunk = true;
        line += "Transfer-Encoding: chunked\r\n";
      } else {
        keep = false;
      }
    } else if (bodyless && answer_head.has_content_length()) {
      line += "Content-Length: " + std::string(answer_head[bhttp::field::content_length]) + "\r\n";
    } else if (!bodyless) {
      line += "Content-Length: 0\r\n";
    }
    if (!keep) line += "Connection: close\r\n";
    line += "\r\n";
    if (!bodyless && reply->content_length()) {
      // A body of a known length is copied as it is, without the parser: what came with the
      // head goes out in the same write as the head.
      if (!co_await copyKnown(line, *upstream, up_buffer, *reply->content_length(), *stream)) {
        co_return false;
      }
      if (reply->keep_alive() && up_buffer.size() == 0) {
        loop.pool.Put(outgoing.authority, std::move(*upstream));
      }
      co_return keep&& parser.is_done();
    }
    if (auto sent = co_await sendBody(line, *upstream, up_buffer, *reply, *stream, rechunk);
        !sent) {
      co_return false;
    }
    if (reply->keep_alive() && reply->is_done() && up_buffer.size() == 0) {
      loop.pool.Put(outgoing.authority, std::move(*upstream));
    }
    co_return keep&& parser.is_done();
  }

  // Writes `head` and then `length` body bytes: those already in `buffer` first, then the rest
  // as it arrives from `from`.
  template <typename To>
  Task<bool> copyKnown(std::string_view head, tcp::socket& from, beast::flat_buffer& buffer,
                       std::uint64_t length, To& to) {
    size_t have = static_cast<size_t>(std::min<std::uint64_t>(length, buffer.size()));
    std::array<asio::const_buffer, 2> parts = {asio::buffer(head.data(), head.size()),
                                               asio::buffer(buffer.data().data(), have)};
    ErrorCode ec;
    co_await asio::async_write(to, parts, failsInto(ec));
    if (ec) co_return false;
    buffer.consume(have);
    length -= have;
    if (length == 0) co_return true;
    auto piece = std::make_unique<std::array<char, kPiece>>();
    while (length > 0) {
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(length, piece->size()));
      size_t n = co_await from.async_read_some(asio::buffer(piece->data(), want), failsInto(ec));
      if (ec) co_return false;
      co_await asio::async_write(to, asio::buffer(piece->data(), n), failsInto(ec));
      if (ec) co_return false;
      length -= n;
    }
    co_return true;
  }

  // An idle connection to `authority`: this loop's own first, else one another loop kept. A
  // request with a body (which cannot be sent twice) takes only one the upstream has not closed;
  // one without is sent again on a new connection when its first one turns out closed.
  std::optional<tcp::socket> takeUpstream(const std::string& authority, Loop& loop, bool check) {
    if (auto own = loop.pool.Take(authority, loop.io, check)) return own;
    for (auto& other : loops) {
      if (other.get() == &loop) continue;
      if (auto taken = other->pool.Take(authority, loop.io, true)) return taken;
    }
    return std::nullopt;
  }

  // Writes `head`, then copies the body as it arrives, framed again as chunks when `chunked`.
  // Body bytes already read with the head go out in the same write as the head; anything later
  // waits for nothing, so a slow stream's head is not held back. A client's body is read under
  // its `clock`.
  template <typename From, bool isRequest, typename To>
  Task<base::Status> sendBody(std::string_view head, From& from, beast::flat_buffer& buffer,
                              bhttp::parser<isRequest, bhttp::buffer_body>& parser, To& to,
                              bool chunked, BodyClock* clock = nullptr) {
    ErrorCode ec;
    if (parser.is_done() || buffer.size() == 0) {
      co_await asio::async_write(to, asio::buffer(head.data(), head.size()), failsInto(ec));
      if (ec) co_return base::Fail(base::Errorf("write: {}", ec.message()));
      head = {};
    }
    if (!parser.is_done()) {
      auto piece = std::make_unique<std::array<char, kPiece>>();
      // Reads as large as the piece: the buffer otherwise stays as small as the head's read.
      buffer.reserve(kPiece);
      while (!parser.is_done()) {
        parser.get().body().data = piece->data();
        parser.get().body().size = piece->size();
        if (clock) clock->Start();
        co_await bhttp::async_read_some(from, buffer, parser, failsInto(ec));
        if (clock) clock->Stop();
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return base::Fail(base::Errorf("read body: {}", ec.message()));
        size_t n = piece->size() - parser.get().body().size;
        if (n == 0) continue;
        std::string size = fmt::format("{:x}\r\n", n);
        const bool last = chunked && parser.is_done();
        std::array<asio::const_buffer, 5> parts = {
            asio::buffer(head.data(), head.size()),
            chunked ? asio::buffer(size) : asio::const_buffer(), asio::buffer(piece->data(), n),
            chunked ? asio::buffer("\r\n", 2) : asio::const_buffer(),
            last ? asio::buffer("0\r\n\r\n", 5) : asio::const_buffer()};
        co_await asio::async_write(to, parts, failsInto(ec));
        if (ec) co_return base::Fail(base::Errorf("write body: {}", ec.message()));
        head = {};
        if (last) co_return base::Status{};
      }
    }
    if (chunked) {
      std::array<asio::const_buffer, 2> parts = {asio::buffer(head.data(), head.size()),
                                                 asio::buffer("0\r\n\r\n", 5)};
      co_await asio::async_write(to, parts, failsInto(ec));
      if (ec) co_return base::Fail(base::Errorf("write body: {}", ec.message()));
    } else if (!head.empty()) {
      co_await asio::async_write(to, asio::buffer(head.data(), head.size()), failsInto(ec));
      if (ec) co_return base::Fail(base::Errorf("write: {}", ec.message()));
    }
    co_return base::Status{};
  }

  Handler handler;
  CertReloader* certs;
  base::Logf log;
  ProxyServerOptions options;
  asio::ssl::context tls;
  asio::thread_pool blocking;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::mutex mu;
  std::condition_variable ended;
  size_t accepting = 0;  // accept loops still running
  bool cancelled = false;
  std::optional<base::Error> failure;
  std::set<int> live;
  std::map<asio::ip::address, Client> clients;  // of the live connections
  bool full_told = false;                       // the refusals for want of room were logged
};

ProxyServer::ProxyServer(Handler handler, CertReloader* certs, base::Logf log,
                         ProxyServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), certs, std::move(log), std::move(options))) {
}

ProxyServer::~ProxyServer() = default;

base::Result<std::string> ProxyServer::Listen(std::string_view address) {
  return impl_->listen(address);
}

base::Status ProxyServer::Serve(const base::Context& ctx) { return impl_->serve(ctx); }

}  // namespace pelmor::reverseproxy
