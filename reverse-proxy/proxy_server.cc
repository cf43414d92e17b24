#include "reverse-proxy/proxy_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http/httptime.h"
#include "base/http/status.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "reverse-proxy/deadline_watch.h"

namespace pelmor::reverseproxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr size_t kPiece = 64 << 10;
constexpr size_t kHeaderLimit = 1 << 20;
// What a locally answered request may still send of its body for the connection to stay open.
constexpr size_t kMaxDrainBytes = 256 << 10;
constexpr size_t kIdlePerUpstream = 64;
// What a kept-alive TLS connection reads while it waits for its next request.
constexpr size_t kIdleRead = 1 << 10;

// Go's text of a system error: glibc's with a lower-case first letter.
std::string systemText(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) {
    return base::Error::FromErrno(ec.value()).message();
  }
  return ec.message();
}

tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(TlsStream& stream) { return stream.next_layer(); }

std::string addressText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Idle upstream connections by "host:port", newest last.
class UpstreamPool {
 public:
  explicit UpstreamPool(asio::io_context& io) : io_(io) {}

  // The newest idle connection that the upstream has not closed meanwhile (a closed one reads
  // as ready: its end of stream).
  std::optional<tcp::socket> Take(const std::string& authority) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(authority);
    while (it != idle_.end() && !it->second.empty()) {
      tcp::socket socket = std::move(it->second.back());
      it->second.pop_back();
      pollfd ready{socket.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 0) == 0) return socket;
    }
    return std::nullopt;
  }

  void Put(const std::string& authority, tcp::socket socket) {
    std::lock_guard lock(mu_);
    auto& sockets = idle_[authority];
    if (sockets.size() >= kIdlePerUpstream) sockets.erase(sockets.begin());
    sockets.push_back(std::move(socket));
  }

  base::Result<tcp::socket> Dial(const std::string& authority) {
    std::string host;
    std::string_view port_text = std::string_view(authority).substr(authority.rfind(':') + 1);
    if (!splitHost(authority, host)) host = authority;
    ErrorCode ec;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, std::string(port_text), ec);
    if (ec) return base::Fail(base::Errorf("dial tcp: lookup {}: {}", host, ec.message()));
    tcp::socket socket(io_);
    std::string last;
    for (const auto& entry : results) {
      socket.close(ec);
      socket.connect(entry.endpoint(), ec);
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        return socket;
      }
      last = fmt::format("dial tcp {}: connect: {}", addressText(entry.endpoint()), systemText(ec));
    }
    return base::Fail(base::Errorf("{}", last.empty() ? "dial tcp " + authority : last));
  }

 private:
  asio::io_context& io_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<tcp::socket>> idle_;
};

// An upgraded connection: bytes copied both ways until either side ends, on the tunnel loop.
template <typename Client>
class Tunnel : public std::enable_shared_from_this<Tunnel<Client>> {
 public:
  Tunnel(std::shared_ptr<Client> client, tcp::socket upstream)
      : client_(std::move(client)), upstream_(std::move(upstream)) {}

  void Start() {
    pump(*client_, upstream_, to_upstream_);
    pump(upstream_, *client_, to_client_);
  }

 private:
  template <typename From, typename To>
  void pump(From& from, To& to, std::array<char, kPiece>& buffer) {
    from.async_read_some(asio::buffer(buffer), [self = this->shared_from_this(), &from, &to,
                                                &buffer](ErrorCode ec, size_t n) {
      if (ec) return self->close();
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [self, &from, &to, &buffer](ErrorCode ec, size_t) {
                          if (ec) return self->close();
                          self->pump(from, to, buffer);
                        });
    });
  }

  void close() {
    ErrorCode ignored;
    lowest(*client_).shutdown(tcp::socket::shutdown_both, ignored);
    lowest(*client_).close(ignored);
    upstream_.close(ignored);
  }

  std::shared_ptr<Client> client_;
  tcp::socket upstream_;
  std::array<char, kPiece> to_upstream_{};
  std::array<char, kPiece> to_client_{};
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

}  // namespace

struct ProxyServer::Impl {
  Impl(Handler handler, CertReloader* certs, base::Logf log, ProxyServerOptions options)
      : handler(std::move(handler)),
        certs(certs),
        log(std::move(log)),
        options(options),
        tls(asio::ssl::context::tls_server),
        pool(io),
        work(asio::make_work_guard(io)) {
    if (certs) setUpTls();
    tunnel_thread = std::jthread([this] { io.run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(live_mu);
      for (int fd : live) ::shutdown(fd, SHUT_RDWR);
    }
    connections.Wait();
    work.reset();
    io.stop();
    if (tunnel_thread.joinable()) tunnel_thread.join();
  }

  void setUpTls() {
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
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
    auto acceptor = std::make_unique<tcp::acceptor>(io);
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
    auto stopping = ctx.OnCancel([this] {
      for (auto& acceptor : acceptors) ::shutdown(acceptor->native_handle(), SHUT_RDWR);
      std::lock_guard lock(live_mu);
      for (int fd : live) ::shutdown(fd, SHUT_RDWR);
    });
    std::vector<base::Status> results(acceptors.size());
    {
      base::TaskGroup accepting;
      for (size_t i = 0; i < acceptors.size(); ++i) {
        accepting.Go([this, &ctx, &results, i] { results[i] = acceptLoop(ctx, *acceptors[i]); });
      }
    }
    connections.Wait();
    for (base::Status& result : results) {
      if (!result) return result;
    }
    return {};
  }

  base::Status acceptLoop(const base::Context& ctx, tcp::acceptor& acceptor) {
    for (;;) {
      ErrorCode ec;
      tcp::socket socket = acceptor.accept(ec);
      if (ctx.Done()) return {};
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted) {
          // Go's server backs off and tries again on a temporary accept error.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        return base::Fail(base::Errorf("accept tcp: {}", ec.message()));
      }
      auto accepted = std::make_shared<tcp::socket>(std::move(socket));
      connections.Go([this, accepted] { connection(std::move(*accepted)); });
    }
  }

  void track(int fd, bool add) {
    std::lock_guard lock(live_mu);
    if (add) {
      live.insert(fd);
    } else {
      live.erase(fd);
    }
  }

  void connection(tcp::socket socket) {
    ErrorCode ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote = addressText(socket.remote_endpoint(ec));
    int fd = socket.native_handle();
    track(fd, true);
    if (certs) {
      auto stream = std::make_shared<TlsStream>(std::move(socket), tls);
      std::uint64_t ticket = watch.Arm(fd, options.read_header_timeout);
      stream->handshake(asio::ssl::stream_base::server, ec);
      watch.End(ticket);
      if (!ec) exchanges(stream, remote, true);
      track(fd, false);
      if (stream.use_count() == 1) {
        stream->next_layer().shutdown(tcp::socket::shutdown_both, ec);
      }
    } else {
      auto stream = std::make_shared<tcp::socket>(std::move(socket));
      exchanges(stream, remote, false);
      track(fd, false);
    }
  }

  template <typename Stream>
  void writeAll(Stream& stream, std::string_view bytes, ErrorCode& ec) {
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
  }

  // Answers from the proxy itself, Go's server framing: Content-Length and Date.
  template <typename Stream>
  bool answer(Stream& stream, const http::Response& response, bool head_only, bool keep) {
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
    ErrorCode ec;
    writeAll(stream, out, ec);
    return !ec;
  }

  template <typename Stream>
  void exchanges(const std::shared_ptr<Stream>& stream, const std::string& remote, bool tls_on) {
    beast::flat_buffer buffer;
    int fd = lowest(*stream).native_handle();
    for (bool first = true;; first = false) {
      ErrorCode ec;
      if (!first && buffer.size() == 0) {
        // A kept-alive connection waits for its next request without a limit; the header's
        // time starts at its first byte.
        // An idle connection keeps no buffer of its own.
        buffer.shrink_to_fit();
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
          stream->wait(tcp::socket::wait_read, ec);
        } else {
          size_t n = stream->read_some(buffer.prepare(kIdleRead), ec);
          buffer.commit(n);
        }
        if (ec) return;
      }
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(kHeaderLimit);
      std::uint64_t ticket = watch.Arm(fd, options.read_header_timeout);
      bhttp::read_header(*stream, buffer, parser, ec);
      watch.End(ticket);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          answer(*stream, http::Error("431 Request Header Fields Too Large", 431), false, false);
        } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                   ec != asio::ssl::error::stream_truncated && buffer.size() > 0) {
          answer(*stream, http::Error("400 Bad Request", 400), false, false);
        }
        return;
      }
      auto& head = parser.get();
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
      request.body = [&](std::span<char> piece) -> base::Result<size_t> {
        return readBody(*stream, buffer, parser, piece);
      };

      Decision decision = handler(request, tls_on);
      bool keep = head.keep_alive();
      bool head_only = head.method() == bhttp::verb::head;
      if (decision.answer) {
        if (!drain(*stream, buffer, parser)) keep = false;
        if (!answer(*stream, *decision.answer, head_only, keep) || !keep) return;
        continue;
      }
      if (!forward(stream, buffer, parser, decision.outgoing, keep)) return;
    }
  }

  template <typename Stream>
  base::Result<size_t> readBody(Stream& stream, beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::buffer_body>& parser,
                                std::span<char> piece) {
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      ErrorCode ec;
      bhttp::read_some(stream, buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = piece.size() - parser.get().body().size;
      if (ec) return base::Fail(base::Errorf("read body: {}", ec.message()));
      if (n > 0) return n;
    }
    return size_t{0};
  }

  template <typename Stream>
  bool drain(Stream& stream, beast::flat_buffer& buffer,
             bhttp::request_parser<bhttp::buffer_body>& parser) {
    std::array<char, kPiece> sink;
    size_t total = 0;
    while (!parser.is_done()) {
      auto n = readBody(stream, buffer, parser, sink);
      if (!n) return false;
      total += *n;
      if (total > kMaxDrainBytes) return false;
    }
    return true;
  }

  template <typename Stream>
  bool forward(const std::shared_ptr<Stream>& stream, beast::flat_buffer& buffer,
               bhttp::request_parser<bhttp::buffer_body>& parser, Outgoing& outgoing, bool keep) {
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

    auto fail = [&](const std::string& why) {
      log("http: proxy error: {}", why);
      bool kept = keep && drain(*stream, buffer, parser);
      http::Response bad_gateway;
      bad_gateway.status = 502;
      return answer(*stream, bad_gateway, false, kept) && kept;
    };

    std::optional<tcp::socket> upstream;
    bool reused = false;
    beast::flat_buffer up_buffer;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> reply;
    // A kept connection the upstream has meanwhile closed fails before any answer; the request is
    // tried once more on a new connection when no body byte has gone out yet.
    for (int attempt = 0; attempt < 2; ++attempt) {
      upstream = pool.Take(outgoing.authority);
      reused = upstream.has_value();
      if (!upstream) {
        auto dialed = pool.Dial(outgoing.authority);
        if (!dialed) return fail(dialed.error().message());
        upstream = std::move(*dialed);
      }
      ErrorCode ec;
      if (has_body && expects) {
        writeAll(*stream, "HTTP/1.1 100 Continue\r\n\r\n", ec);
        if (ec) return false;
      }
      if (!has_body) {
        writeAll(*upstream, out, ec);
        if (ec) {
          if (reused && attempt == 0) continue;
          return fail(fmt::format("write tcp {}: {}", outgoing.authority, ec.message()));
        }
      } else if (auto sent = sendBody(out, *stream, buffer, parser, *upstream, chunked); !sent) {
        return fail(sent.error().message());
      }
      up_buffer.clear();
      for (;;) {
        reply.emplace();
        reply->body_limit(boost::none);
        reply->header_limit(kHeaderLimit);
        if (head.method() == bhttp::verb::head) reply->skip(true);
        bhttp::read_header(*upstream, up_buffer, *reply, ec);
        if (ec) break;
        int status = reply->get().result_int();
        // Interim answers other than a switch of protocols are this hop's.
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
      }
      if (ec) {
        if (reused && !has_body && attempt == 0 && up_buffer.size() == 0) continue;
        return fail(ec == bhttp::error::end_of_stream || ec == asio::error::eof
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
      writeAll(*stream, line, ec);
      if (!ec && up_buffer.size() > 0) {
        asio::write(*stream, up_buffer.data(), ec);
      }
      if (!ec && buffer.size() > 0) asio::write(*upstream, buffer.data(), ec);
      if (ec) return false;
      // Started on the tunnel loop, whose one thread then runs every step of it: a TLS stream
      // takes no two operations at once from different threads.
      auto tunnel = std::make_shared<Tunnel<Stream>>(stream, std::move(*upstream));
      asio::post(io, [tunnel] { tunnel->Start(); });
      return false;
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
    if (auto sent = sendBody(line, *upstream, up_buffer, *reply, *stream, rechunk); !sent) {
      return false;
    }
    if (reply->keep_alive() && reply->is_done() && up_buffer.size() == 0) {
      pool.Put(outgoing.authority, std::move(*upstream));
    }
    return keep && parser.is_done();
  }

  // Writes `head`, then copies the body as it arrives, framed again as chunks when `chunked`.
  // Body bytes already read with the head go out in the same write as the head; anything later
  // waits for nothing, so a slow stream's head is not held back.
  template <typename From, bool isRequest, typename To>
  base::Status sendBody(std::string_view head, From& from, beast::flat_buffer& buffer,
                        bhttp::parser<isRequest, bhttp::buffer_body>& parser, To& to,
                        bool chunked) {
    ErrorCode ec;
    if (parser.is_done() || buffer.size() == 0) {
      writeAll(to, head, ec);
      if (ec) return base::Fail(base::Errorf("write: {}", ec.message()));
      head = {};
    }
    std::array<char, kPiece> piece;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      bhttp::read_some(from, buffer, parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return base::Fail(base::Errorf("read body: {}", ec.message()));
      size_t n = piece.size() - parser.get().body().size;
      if (n == 0) continue;
      std::string size = fmt::format("{:x}\r\n", n);
      const bool last = chunked && parser.is_done();
      std::array<asio::const_buffer, 5> parts = {
          asio::buffer(head.data(), head.size()),
          chunked ? asio::buffer(size) : asio::const_buffer(), asio::buffer(piece.data(), n),
          chunked ? asio::buffer("\r\n", 2) : asio::const_buffer(),
          last ? asio::buffer("0\r\n\r\n", 5) : asio::const_buffer()};
      asio::write(to, parts, ec);
      if (ec) return base::Fail(base::Errorf("write body: {}", ec.message()));
      head = {};
      if (last) return {};
    }
    if (chunked) {
      std::array<asio::const_buffer, 2> parts = {asio::buffer(head.data(), head.size()),
                                                 asio::buffer("0\r\n\r\n", 5)};
      asio::write(to, parts, ec);
      if (ec) return base::Fail(base::Errorf("write body: {}", ec.message()));
    } else if (!head.empty()) {
      writeAll(to, head, ec);
      if (ec) return base::Fail(base::Errorf("write: {}", ec.message()));
    }
    return {};
  }

  Handler handler;
  CertReloader* certs;
  base::Logf log;
  ProxyServerOptions options;
  asio::io_context io;
  asio::ssl::context tls;
  UpstreamPool pool;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::jthread tunnel_thread;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  DeadlineWatch watch;
  std::mutex live_mu;
  std::set<int> live;
  base::TaskGroup connections;
};

ProxyServer::ProxyServer(Handler handler, CertReloader* certs, base::Logf log,
                         ProxyServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), certs, std::move(log), options)) {}

ProxyServer::~ProxyServer() = default;

base::Result<std::string> ProxyServer::Listen(std::string_view address) {
  return impl_->listen(address);
}

base::Status ProxyServer::Serve(const base::Context& ctx) { return impl_->serve(ctx); }

}  // namespace pelmor::reverseproxy
