#include "base/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http/httptime.h"
#include "base/http/status.h"

namespace pelmor::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Protocol = asio::generic::stream_protocol;
using Socket = asio::basic_stream_socket<Protocol, asio::any_io_executor>;
using Acceptor = asio::basic_socket_acceptor<Protocol, asio::any_io_executor>;
using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Left-over body a connection reads past an unread request body to stay open, as Go does.
constexpr size_t kMaxDrainBytes = 256 << 10;
constexpr size_t kChunkBytes = 64 << 10;

// The Date header, formatted once a second per thread.
std::string_view CachedDate() {
  thread_local std::string text;
  thread_local std::time_t second = 0;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = FormatTime(
        std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::from_time_t(now)));
  }
  return text;
}

std::string FormatAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
  }
  return "@";
}

std::string PeerAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "";
  return FormatAddress(reinterpret_cast<sockaddr*>(&storage));
}

bool EqualFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

base::Error ReadError(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return kErrBodyTooLarge;
  if (ec == beast::error::timeout) return base::Error("http: read body: i/o timeout");
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
    return base::Error("unexpected EOF");
  }
  return base::Errorf("http: read body: {}", ec.message());
}

// What a loop thread is doing, as the monitor sees it.
enum RunnerState : int { kRunning, kInUserCode, kReplaced };

// A thread that runs one event loop at a time. While it is inside user code (a handler, a body
// source, a handler's blocking body reads) its loop can do nothing else; when that lasts, the
// monitor gives the loop a new runner and this one leaves the loop once its user code returns.
struct Runner {
  std::atomic<int> state{kRunning};
  // Counts entries into user code, so the monitor can tell one long call from many short ones.
  std::atomic<uint64_t> entries{0};
  // Set by the runner's own thread when it finds itself replaced.
  bool retired = false;
  // The loop to run, under ServerState::pool_mu; null while parked.
  asio::io_context* loop = nullptr;
  bool finished = false;
  std::condition_variable wake;
  std::jthread thread;
};

thread_local Runner* current_runner = nullptr;

// Thrown out of a completion handler to take a replaced runner out of its loop's run(): asio lets
// handler exceptions through run() and the loop carries on with its other threads.
struct Retired {};

// Marks the calling loop thread as busy in user code for the scope's life.
class UserCode {
 public:
  UserCode() : runner_(current_runner) {
    if (runner_ == nullptr) return;
    runner_->entries.store(runner_->entries.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    runner_->state.store(kInUserCode, std::memory_order_release);
  }
  ~UserCode() {
    if (runner_ != nullptr && runner_->state.exchange(kRunning) == kReplaced) {
      runner_->retired = true;
    }
  }
  UserCode(const UserCode&) = delete;
  UserCode& operator=(const UserCode&) = delete;

 private:
  Runner* runner_;
};

// Called last in a completion handler that ran user code: leaves the loop when replaced meanwhile.
// Nothing of the connection may be touched after it, since the loop's new runner owns it now.
void LeaveLoopIfRetired() {
  if (current_runner != nullptr && current_runner->retired) throw Retired{};
}

// How often the monitor looks at the loops while requests run, and while all is quiet.
constexpr auto kMonitorTick = std::chrono::milliseconds(1);
constexpr auto kMonitorIdleTick = std::chrono::milliseconds(10);
constexpr int kQuietTicksBeforeIdle = 100;
// How long a spare runner stays parked before its thread ends.
constexpr auto kSpareLifetime = std::chrono::seconds(10);

}  // namespace

// A connection's socket as a blocking stream for a handler's body reads and writes, each wait
// bounded by the server's I/O time-out.
struct BlockingSocket {
  Socket& socket;
  int fd;
  base::Duration timeout;

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return socket.get_executor(); }

  beast::error_code Wait(short events) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    pollfd poller{fd, events, 0};
    while (true) {
      int r = ::poll(&poller, 1, static_cast<int>(std::min<int64_t>(ms.count(), INT32_MAX)));
      if (r > 0) return {};
      if (r == 0) return beast::error::timeout;
      if (errno != EINTR) return beast::error_code(errno, boost::system::system_category());
    }
  }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    while (true) {
      size_t n = socket.read_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if ((ec = Wait(POLLIN))) return 0;
    }
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    while (true) {
      size_t n = socket.write_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if ((ec = Wait(POLLOUT))) return 0;
    }
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

class Connection;

struct ServerState {
  ServerState(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}
  // Sockets go before the io_context they belong to.
  ~ServerState() { acceptors.clear(); }

  bool Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Connection* connection);
  void Accept(Acceptor& acceptor);

  // The runner pool: one runner per loop at a time, plus those still in user code after being
  // replaced, plus parked spares.
  void StartRunner(asio::io_context& loop, size_t slot);
  void RunnerMain(Runner* runner);
  void Monitor(std::stop_token stop);
  void StopRunners();

  Handler handler;
  ServerOptions options;
  std::atomic<bool> shutting_down{false};
  base::Context force_ctx = base::Context::Background();

  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::vector<std::string> unix_paths;

  // Last, so that the handlers they still hold go before the members those use. The acceptors
  // run on `ioc`; each connection lives on one loop with a thread of its own, so that threads
  // share no event queue (a single shared queue stops scaling at a few cores).
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::atomic<size_t> next_loop{0};
  asio::io_context ioc;

  std::mutex pool_mu;
  std::condition_variable pool_changed;
  bool pool_stopping = false;
  // The runner each loop has now, by the loop's index; the monitor reads it without pool_mu,
  // being the only one that changes it after start.
  std::vector<Runner*> current;
  std::vector<Runner*> parked;
  std::vector<std::unique_ptr<Runner>> runners;
};

// One client connection: headers and idle waits are asynchronous; a handler runs on the loop
// thread that read its header and reads its body synchronously with its own time-outs.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, Socket socket)
      : server_(server), stream_(std::move(socket)), fd_(stream_.socket().native_handle()) {}
  ~Connection() { server_.Unregister(this); }

  void Start() {
    remote_addr_ = PeerAddress(fd_);
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    ReadNext();
  }

  // Closes the connection unless a request is being served; from any thread.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }

  // Breaks every read and write in progress, including a handler's blocking body read.
  void Force() {
    std::lock_guard lock(close_mu_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void Close() {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(asio::socket_base::shutdown_send, ec);
    stream_.close();
  }

  void ReadNext() {
    if (server_.shutting_down) return Close();
    busy_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
    if (server_.options.max_body_bytes >= 0) {
      parser_->body_limit(static_cast<std::uint64_t>(server_.options.max_body_bytes));
    } else {
      parser_->body_limit(boost::none);
    }
    if (first_request_ || buffer_.size() > 0) return ReadHeader();
    // A kept-alive connection waits for its next request's first byte under the idle time-out.
    stream_.expires_after(server_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->Close();
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    stream_.expires_after(server_.options.read_header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->OnHeader(ec);
                               LeaveLoopIfRetired();
                             });
  }

  void OnHeader(beast::error_code ec) {
    stream_.expires_never();
    first_request_ = false;
    if (ec == bhttp::error::header_limit) {
      return Reject(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return Reject(413, "413 Request Entity Too Large");
    if (ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      return Close();
    }
    if (ec) return Reject(400, "400 Bad Request");
    busy_ = true;

    auto& message = parser_->get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    boost::system::result<boost::urls::url_view> url =
        boost::urls::parse_uri_reference(request.target);
    if (!url) return Reject(400, "400 Bad Request");
    request.path = url->path();
    if (request.path.empty()) request.path = "/";
    request.raw_query = std::string(url->encoded_query());
    request.proto = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message) {
      request.header.Add(field.name_string(), std::string(field.value()));
    }
    request.host = request.header.Get("Host");
    request.remote_addr = remote_addr_;
    request.context = server_.force_ctx;
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    expect_continue_ = EqualFold(request.header.Get("Expect"), "100-continue");
    continue_sent_ = false;
    body_error_.reset();
    if (parser_->chunked()) {
      request.content_length = -1;
    } else {
      request.content_length = static_cast<int64_t>(parser_->content_length().value_or(0));
    }
    if (!parser_->is_done()) {
      request.body = [self = shared_from_this()](std::span<char> out) {
        return self->ReadBody(out);
      };
    }

    in_handler_ = true;
    Response response;
    {
      UserCode user_code;
      try {
        response = server_.handler(request);
      } catch (const std::exception&) {
        // Handlers return errors as responses; one that throws gets a bare 500 and a closed
        // connection, as Go's server treats a panicking handler.
        response = Error(StatusText(500), 500);
        keep_alive_ = false;
      }
      FinishBody();
    }
    in_handler_ = false;
    request.body = nullptr;
    Respond(std::move(response), request.method == "HEAD");
  }

  // Reads what is left of an unread body so the connection can serve its next request.
  void FinishBody() {
    if (parser_->is_done()) return;
    if (expect_continue_ && !continue_sent_) {
      // The client is still waiting for permission to send; close rather than read it.
      keep_alive_ = false;
      return;
    }
    char scratch[16384];
    size_t drained = 0;
    while (!parser_->is_done() && drained <= kMaxDrainBytes) {
      base::Result<size_t> n = ReadBody(std::span<char>(scratch, sizeof scratch));
      if (!n || *n == 0) break;
      drained += *n;
    }
    if (!parser_->is_done()) keep_alive_ = false;
  }

  base::Result<size_t> ReadBody(std::span<char> out) {
    if (!in_handler_) return base::Fail(base::Error("http: invalid Read on closed Body"));
    if (body_error_) return base::Fail(*body_error_);
    if (parser_->is_done() || out.empty()) return 0;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      BlockingSocket timed{stream_.socket(), fd_, server_.options.io_timeout};
      asio::write(timed, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return FailBody(ec);
    }
    auto& body = parser_->get().body();
    while (true) {
      body.data = out.data();
      body.size = out.size();
      beast::error_code ec;
      BlockingSocket timed{stream_.socket(), fd_, server_.options.io_timeout};
      bhttp::read_some(timed, buffer_, *parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = out.size() - body.size;
      if (ec) {
        // Hand out what arrived; the error waits for the next read.
        if (n > 0) {
          body_error_ = ReadError(ec);
          keep_alive_ = false;
          return n;
        }
        return FailBody(ec);
      }
      if (n > 0 || parser_->is_done()) return n;
    }
  }

  base::Result<size_t> FailBody(const beast::error_code& ec) {
    body_error_ = ReadError(ec);
    keep_alive_ = false;
    return base::Fail(*body_error_);
  }

  // A response to a request that could not be read; the connection closes after it.
  void Reject(int status, std::string_view text) {
    busy_ = true;
    keep_alive_ = false;
    version_ = 11;
    Response response = Response::Text(status, std::string(text));
    Respond(std::move(response), false);
  }

  void Respond(Response response, bool head_only) {
    response_ = std::move(response);
    int status = response_.status;
    if (status < 100 || status > 999) status = 500;
    bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    bool streamed = static_cast<bool>(response_.body_source) && !bodyless;
    if (server_.shutting_down) keep_alive_ = false;

    remaining_ = -1;
    chunked_ = false;
    chunk_.clear();
    std::string content_length = response_.header.Get("Content-Length");
    if (streamed && !content_length.empty()) {
      remaining_ = std::strtoll(content_length.c_str(), nullptr, 10);
    } else if (streamed && !head_only) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        keep_alive_ = false;
      }
    }
    const int64_t declared = remaining_;
    // The first piece of a stream is read before the header, to sniff its type.
    bool need_type = !bodyless && !response_.header.Has("Content-Type");
    if (streamed && !head_only && !ReadChunk()) return Close();

    head_.clear();
    head_ += fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (const Header::Field& field : response_.header.fields()) {
      if (field.key == "Content-Length" || field.key == "Transfer-Encoding" ||
          field.key == "Connection") {
        continue;
      }
      head_ += field.key;
      head_ += ": ";
      head_ += field.value;
      head_ += "\r\n";
    }
    if (need_type) {
      std::string_view sample = streamed ? std::string_view(chunk_data_) : response_.body;
      if (!sample.empty()) head_ += "Content-Type: " + DetectContentType(sample) + "\r\n";
    }
    if (!response_.header.Has("Date")) {
      head_ += "Date: ";
      head_ += CachedDate();
      head_ += "\r\n";
    }
    if (!bodyless) {
      if (streamed && declared >= 0) {
        head_ += "Content-Length: " + std::to_string(declared) + "\r\n";
      } else if (chunked_) {
        head_ += "Transfer-Encoding: chunked\r\n";
      } else if (!streamed) {
        if (head_only && !content_length.empty()) {
          head_ += "Content-Length: " + content_length + "\r\n";
        } else if (!head_only || !response_.body.empty()) {
          head_ += "Content-Length: " + std::to_string(response_.body.size()) + "\r\n";
        }
      }
    } else if (status == 304 && !content_length.empty()) {
      head_ += "Content-Length: " + content_length + "\r\n";
    }
    if (!keep_alive_) {
      head_ += "Connection: close\r\n";
    } else if (version_ == 10) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";

    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_), asio::const_buffer()};
    bool more = false;
    if (!head_only && !bodyless) {
      if (streamed) {
        buffers[1] = asio::buffer(chunk_);
        more = !source_done_;
      } else {
        buffers[1] = asio::buffer(response_.body);
      }
    }
    Write(buffers, more);
  }

  // Reads the next piece of a streamed body into chunk_, framed when chunked. False when the
  // source failed or ended short of its declared length: the connection cannot go on.
  bool ReadChunk() {
    chunk_.clear();
    chunk_data_ = {};
    source_done_ = false;
    if (remaining_ == 0) {
      source_done_ = true;
      return true;
    }
    constexpr size_t kFrame = 16;  // room for the chunk-size line
    chunk_.resize(kFrame + kChunkBytes + 7);
    size_t want = kChunkBytes;
    if (remaining_ > 0) want = std::min<size_t>(want, static_cast<size_t>(remaining_));
    base::Result<size_t> n = 0;
    {
      UserCode user_code;
      try {
        n = response_.body_source(std::span<char>(&chunk_[kFrame], want));
      } catch (const std::exception&) {
        return false;
      }
    }
    if (!n) return false;
    size_t got = std::min(*n, want);
    if (got == 0) {
      source_done_ = true;
      if (remaining_ > 0) return false;
      chunk_ = chunked_ ? "0\r\n\r\n" : "";
      return true;
    }
    chunk_data_ = std::string_view(&chunk_[kFrame], got);
    if (remaining_ > 0) {
      remaining_ -= static_cast<int64_t>(got);
      if (remaining_ == 0) source_done_ = true;
    }
    if (chunked_) {
      std::string size_line = fmt::format("{:x}\r\n", got);
      size_t start = kFrame - size_line.size();
      std::memcpy(&chunk_[start], size_line.data(), size_line.size());
      std::memcpy(&chunk_[kFrame + got], "\r\n", 2);
      chunk_.resize(kFrame + got + 2);
      chunk_.erase(0, start);
      chunk_data_ = std::string_view(chunk_).substr(size_line.size(), got);
    } else {
      chunk_.resize(kFrame + got);
      chunk_.erase(0, kFrame);
      chunk_data_ = chunk_;
    }
    return true;
  }

  void Write(const std::array<asio::const_buffer, 2>& buffers, bool more) {
    stream_.expires_after(server_.options.io_timeout);
    asio::async_write(stream_, buffers,
                      [self = shared_from_this(), more](beast::error_code ec, size_t) {
                        self->stream_.expires_never();
                        if (ec) return self->Close();
                        if (!more) return self->Done();
                        self->WriteNextChunk();
                        LeaveLoopIfRetired();
                      });
  }

  void WriteNextChunk() {
    if (!ReadChunk()) return Close();
    if (chunk_.empty()) return Done();
    Write({asio::buffer(chunk_), asio::const_buffer()}, !source_done_);
  }

  void Done() {
    response_ = Response();
    chunk_.clear();
    if (!keep_alive_) return Close();
    ReadNext();
  }

  ServerState& server_;
  Stream stream_;
  const int fd_;
  std::string remote_addr_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::atomic<bool> busy_{false};
  bool first_request_ = true;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool in_handler_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::optional<base::Error> body_error_;

  Response response_;
  std::string head_;
  std::string chunk_;
  std::string_view chunk_data_;
  int64_t remaining_ = -1;
  bool chunked_ = false;
  bool source_done_ = false;

  std::mutex close_mu_;
  bool closed_ = false;
};

bool ServerState::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu);
  if (shutting_down) return false;
  connections.emplace(connection.get(), connection);
  return true;
}

void ServerState::Unregister(Connection* connection) {
  std::lock_guard lock(mu);
  connections.erase(connection);
  changed.notify_all();
}

void ServerState::Accept(Acceptor& acceptor) {
  acceptor.async_accept(loops[next_loop++ % loops.size()]->get_executor(),
                        [this, &acceptor](beast::error_code ec, Socket socket) {
                          if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                          if (ec) {
                            // Out of descriptors or a connection reset before accept: try again
                            // shortly.
                            auto timer = std::make_shared<asio::steady_timer>(
                                acceptor.get_executor(), std::chrono::milliseconds(10));
                            timer->async_wait([this, &acceptor, timer](beast::error_code) {
                              if (acceptor.is_open()) Accept(acceptor);
                            });
                            return;
                          }
                          if (socket.local_endpoint(ec).protocol().family() != AF_UNIX) {
                            int one = 1;
                            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one,
                                         sizeof one);
                          }
                          auto connection = std::make_shared<Connection>(*this, std::move(socket));
                          if (Register(connection)) connection->Start();
                          Accept(acceptor);
                        });
}

void ServerState::StartRunner(asio::io_context& loop, size_t slot) {
  // Under pool_mu.
  Runner* runner;
  if (!parked.empty()) {
    runner = parked.back();
    parked.pop_back();
  } else {
    runners.push_back(std::make_unique<Runner>());
    runner = runners.back().get();
    runner->thread = std::jthread([this, runner] { RunnerMain(runner); });
  }
  runner->loop = &loop;
  current[slot] = runner;
  runner->wake.notify_one();
}

void ServerState::RunnerMain(Runner* runner) {
  current_runner = runner;
  std::unique_lock lock(pool_mu);
  while (true) {
    runner->wake.wait(lock, [&] { return runner->loop != nullptr || pool_stopping; });
    if (runner->loop == nullptr) break;
    asio::io_context& loop = *runner->loop;
    lock.unlock();
    bool retired = false;
    try {
      loop.run();
    } catch (const Retired&) {
      retired = true;
    }
    if (retired) {
      // What this thread's last handler queued went to the loop's queue without waking the
      // loop's runner, which may be asleep in epoll: wake it.
      asio::post(loop, [] {});
    }
    lock.lock();
    runner->loop = nullptr;
    runner->retired = false;
    runner->state = kRunning;
    // A loop that stopped means the server is shutting down.
    if (!retired || pool_stopping) break;
    parked.push_back(runner);
    bool assigned = runner->wake.wait_for(lock, kSpareLifetime,
                                          [&] { return runner->loop != nullptr || pool_stopping; });
    if (!assigned || runner->loop == nullptr) {
      std::erase(parked, runner);
      break;
    }
  }
  runner->finished = true;
  pool_changed.notify_all();
}

void ServerState::Monitor(std::stop_token stop) {
  struct Seen {
    Runner* runner = nullptr;
    uint64_t entries = 0;
  };
  std::vector<Seen> seen(loops.size());
  const size_t cap = loops.size() + static_cast<size_t>(std::max(0, options.max_handler_threads));
  int quiet_ticks = 0;
  std::mutex sleep_mu;
  std::condition_variable_any sleeper;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(sleep_mu);
      sleeper.wait_for(lock, stop,
                       quiet_ticks > kQuietTicksBeforeIdle ? kMonitorIdleTick : kMonitorTick,
                       [] { return false; });
    }
    bool busy = false;
    std::lock_guard lock(pool_mu);
    for (size_t i = 0; i < loops.size(); ++i) {
      Runner* runner = current[i];
      uint64_t entries = runner->entries.load(std::memory_order_relaxed);
      if (runner->state.load(std::memory_order_acquire) != kInUserCode) {
        seen[i] = {};
        continue;
      }
      busy = true;
      // The same call into user code at two looks in a row: the loop is stuck behind it.
      if (seen[i].runner != runner || seen[i].entries != entries) {
        seen[i] = {runner, entries};
        continue;
      }
      // At the cap the loop waits for a thread to come back.
      if (parked.empty() && runners.size() >= cap) continue;
      int expected = kInUserCode;
      if (!runner->state.compare_exchange_strong(expected, kReplaced)) continue;
      StartRunner(*loops[i], i);
      seen[i] = {};
    }
    quiet_ticks = busy ? 0 : quiet_ticks + 1;
    std::erase_if(runners, [](const std::unique_ptr<Runner>& runner) { return runner->finished; });
  }
}

void ServerState::StopRunners() {
  std::unique_lock lock(pool_mu);
  pool_stopping = true;
  for (auto& runner : runners) runner->wake.notify_one();
  pool_changed.wait(lock, [this] {
    return std::all_of(runners.begin(), runners.end(),
                       [](const std::unique_ptr<Runner>& runner) { return runner->finished; });
  });
  std::vector<std::unique_ptr<Runner>> done = std::move(runners);
  lock.unlock();
  done.clear();  // joins
}

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() = default;

base::Result<std::string> Server::ListenTCP(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return base::Fail(base::Errorf("listen tcp {}: missing port in address", address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Fail(base::Errorf("listen tcp {}: missing port in address", address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  int port_number = 0;
  auto [end, parse_error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (parse_error != std::errc() || end != port.data() + port.size() || port_number < 0 ||
      port_number > 65535) {
    return base::Fail(base::Errorf("listen tcp {}: invalid port", address));
  }
  beast::error_code ec;
  asio::ip::address ip;
  if (host.empty()) {
    ip = asio::ip::address_v6::any();
  } else if (host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(std::string(host), ec);
    if (ec) return base::Fail(base::Errorf("listen tcp {}: invalid address", address));
  }
  asio::ip::tcp::endpoint endpoint(ip, static_cast<unsigned short>(port_number));
  auto acceptor = std::make_unique<Acceptor>(asio::make_strand(impl_->ioc));
  auto fail = [&](std::string_view op) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(ec.value(), op), "listen tcp {}", address));
  };
  Protocol::endpoint generic(endpoint);
  acceptor->open(generic.protocol(), ec);
  if (ec) return fail("socket");
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (host.empty()) {
    int off = 0;
    ::setsockopt(acceptor->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  acceptor->bind(generic, ec);
  if (ec) return fail("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&bound), &length);
  impl_->acceptors.push_back(std::move(acceptor));
  return FormatAddress(reinterpret_cast<sockaddr*>(&bound));
}

base::Status Server::ListenUnix(std::string_view path) {
  beast::error_code ec;
  auto acceptor = std::make_unique<Acceptor>(asio::make_strand(impl_->ioc));
  auto fail = [&](std::string_view op) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(ec.value(), op), "listen unix {}", path));
  };
  Protocol::endpoint endpoint{asio::local::stream_protocol::endpoint(std::string(path))};
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl_->acceptors.push_back(std::move(acceptor));
  impl_->unix_paths.emplace_back(path);
  return {};
}

base::Status Server::Serve(const base::Context& ctx) {
  Impl& impl = *impl_;
  if (impl.acceptors.empty()) return base::Fail(base::Error("http: server has no listener"));
  auto [force_ctx, force] = base::WithCancel(base::Context::Background());
  impl.force_ctx = force_ctx;
  int threads = impl.options.threads > 0
                    ? impl.options.threads
                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // A hint of 1 keeps asio's single-thread fast paths; a loop has more than one thread in run()
  // only while a replaced runner finishes its last handler, which touches only its connection.
  for (int i = 0; i < threads; ++i) impl.loops.push_back(std::make_unique<asio::io_context>(1));
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Work> work;
  work.push_back(asio::make_work_guard(impl.ioc));
  for (auto& loop : impl.loops) work.push_back(asio::make_work_guard(*loop));
  {
    std::lock_guard lock(impl.pool_mu);
    impl.current.resize(impl.loops.size());
    for (size_t i = 0; i < impl.loops.size(); ++i) impl.StartRunner(*impl.loops[i], i);
  }
  std::jthread acceptor_thread([&impl] { impl.ioc.run(); });
  std::jthread monitor([&impl](std::stop_token stop) { impl.Monitor(stop); });
  for (auto& acceptor : impl.acceptors) {
    asio::post(acceptor->get_executor(), [&impl, &acceptor] { impl.Accept(*acceptor); });
  }

  ctx.Wait();

  // Stop accepting, then close the connections that wait between requests.
  for (auto& acceptor : impl.acceptors) {
    asio::post(acceptor->get_executor(), [&acceptor] {
      beast::error_code ec;
      acceptor->close(ec);
    });
  }
  auto snapshot = [&impl] {
    std::lock_guard lock(impl.mu);
    impl.shutting_down = true;
    std::vector<std::shared_ptr<Connection>> live;
    for (auto& [raw, weak] : impl.connections) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    return live;
  };
  for (auto& connection : snapshot()) connection->CloseIfIdle();
  {
    std::unique_lock lock(impl.mu);
    impl.changed.wait_for(lock, impl.options.shutdown_timeout,
                          [&impl] { return impl.connections.empty(); });
  }
  // Requests still running past the bound lose their connections.
  force();
  for (auto& connection : snapshot()) connection->Force();
  {
    std::unique_lock lock(impl.mu);
    impl.changed.wait(lock, [&impl] { return impl.connections.empty(); });
  }
  monitor = {};
  work.clear();
  impl.ioc.stop();
  for (auto& loop : impl.loops) loop->stop();
  acceptor_thread = {};
  impl.StopRunners();
  for (const std::string& path : impl.unix_paths) ::unlink(path.c_str());
  return {};
}

}  // namespace pelmor::http
