#include "base/http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http/httptime.h"
#include "base/http/request_check.h"
#include "base/http/server_socket.h"
#include "base/http/status.h"
#include "base/listener_state.h"
#include "base/socket_address.h"

namespace pelmor::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using internal::Acceptor;
using internal::Executor;
using internal::LoopExecutor;
using internal::Protocol;
using internal::Socket;
template <typename E>
using BasicTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                              asio::wait_traits<std::chrono::steady_clock>, E>;
using Timer = BasicTimer<Executor>;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

// Left-over body a connection reads past an unread request body to stay open, as Go does.
constexpr size_t kMaxDrainBytes = 256 << 10;
// A streamed response body goes out in pieces of this size.
constexpr size_t kChunkBytes = 64 << 10;
// Request body read ahead of the handler: a client must have sent this much, or all of its body,
// before its handler takes a thread, so a client that trickles costs a buffer and not a thread.
constexpr size_t kBodyWindow = 64 << 10;
constexpr size_t kReadBytes = 16 << 10;
// A loop's io_context is made for more than one thread: another may take over its I/O while one
// runs a handler that blocks.
constexpr int kLoopConcurrency = 2;
// How often the watchdog looks at the loops: a handler that has run a whole tick gets its loop
// another thread for the I/O.
constexpr auto kWatchTick = std::chrono::milliseconds(1);
// Ticks without a handler running anywhere before the watchdog sleeps until one starts.
constexpr int kQuietTicks = 200;
// A thread a loop no longer needs ends after this long without work.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

// Set while this thread runs a handler or a body source, which then runs nothing else inline
// (pipelined requests would otherwise nest without bound).
thread_local bool t_in_task = false;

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

// "ip:port" of a TCP endpoint, "@" for a Unix socket's.
std::string FormatAddress(const Protocol::endpoint& endpoint) {
  int family = endpoint.data()->sa_family;
  if (family == AF_INET || family == AF_INET6) return base::internal::FormatTcp(endpoint.data());
  return "@";
}

std::string PeerAddress(const Socket& socket) {
  beast::error_code ec;
  Protocol::endpoint peer = socket.remote_endpoint(ec);
  return ec ? "" : FormatAddress(peer);
}

base::Error BodyError(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return kErrBodyTooLarge;
  if (ec == beast::error::timeout) return base::Error("http: read body: i/o timeout");
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
    return base::Error("unexpected EOF");
  }
  return base::Errorf("http: read body: {}", ec.message());
}

// True for errors of the HTTP parser, as against those of the socket.
bool IsParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

class Connection;

struct Listener {
  std::unique_ptr<Acceptor> acceptor;
  Protocol protocol;
};

// An event loop: an io_context that one thread runs, handlers and all, as long as none of them
// blocks. A handler runs where its request was read, so a request costs no hand-off to another
// thread. One that runs past a tick of the watchdog has it wake (or start) another thread for
// the loop's I/O meanwhile; a thread the loop no longer needs parks, and ends when parked long.
struct Loop {
  Loop() : ioc(kLoopConcurrency) {}
  asio::io_context ioc;
  // Threads running `ioc` (not parked), and those of them in a task. Written by the loop's own
  // threads without the lock on the fast path; parking and waking change `running` under `mu`.
  std::atomic<int> running{0};
  std::atomic<int> busy{0};
  // Bumped as each task starts and ends, so that the watchdog tells a long task from many short.
  std::atomic<uint64_t> progress{0};
  uint64_t progress_seen = 0;  // the watchdog's

  std::mutex mu;
  std::condition_variable unpark;
  int parked = 0;
  int wanted = 0;  // parked threads asked back, not yet gone
  // Every thread of the loop, and those that ended and wait to be joined.
  std::list<std::jthread> threads;
  std::vector<std::jthread> finished;
  bool joining = false;
};

struct ServerState {
  ServerState(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}
  // Sockets go before the io_context they belong to.
  ~ServerState() { listeners.clear(); }

  bool Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Connection* connection);
  void Accept(Listener& listener);

  // Runs `task`, which may block, on this thread of `loop` when `here` (the watchdog frees the
  // loop's I/O if it takes long); otherwise on a thread of the loop with another kept free for
  // its I/O from the start; or queued while max_handler_threads tasks run.
  void RunBlocking(Loop& loop, std::function<void()> task, bool here);
  void RunHere(Loop& loop, std::function<void()> task, bool needs_loop);
  // Takes a slot of max_handler_threads for this thread of `loop`; with `needs_loop` (the task
  // will wait for the loop's I/O) another thread of the loop is made free for it at once. False
  // when the cap allows no more.
  bool Admit(Loop& loop, bool needs_loop);
  void Release(Loop& loop);
  // Runs queued tasks while slots are free.
  void Drain(Loop& loop);

  // What each thread of a loop runs, and where one the loop does not need waits; false when it
  // is to end.
  void RunLoopThread(Loop& loop, std::list<std::jthread>::iterator self);
  bool Park(Loop& loop);
  // Under loop.mu: one more thread running the loop, a parked one if there is; false past the
  // cap or when the loop stops.
  bool AddRunner(Loop& loop);
  bool StartThread(Loop& loop);
  // The watchdog: gives a loop whose threads all sit in tasks that ran a whole tick another
  // thread; sleeps while no task runs.
  void Watch();
  void WakeWatchdog();
  void StopWatchdog();

  Handler handler;
  ServerOptions options;
  std::atomic<bool> shutting_down{false};
  base::Context force_ctx = base::Context::Background();

  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::vector<Listener> listeners;
  std::vector<std::string> unix_paths;

  // Tasks in a handler now, over all loops, and the loops' threads past one each.
  std::atomic<int> busy{0};
  std::atomic<int> extra_threads{0};
  // The watchdog's.
  std::mutex watch_mu;
  std::condition_variable watch_changed;
  std::atomic<bool> watch_asleep{false};
  bool watch_stop = false;
  std::jthread watchdog;
  // Tasks waiting for a slot while max_handler_threads run.
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  std::atomic<size_t> queued{0};

  // Last, so that the handlers they still hold go before the members those use. The listeners
  // run on `ioc`; each connection lives on one loop, so that loops share no event queue (a
  // single shared queue stops scaling at a few cores).
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next_loop{0};
  asio::io_context ioc;
};

// One client connection. Its socket, parser and timers belong to a strand of its event loop:
// headers and bodies are read there asynchronously, a body ahead of its handler up to
// kBodyWindow. A handler whose body is all read runs on the strand, on the thread that read it;
// one that still has body to come runs off the strand, with another thread of the loop free so
// that the strand goes on reading for it, and hands its response back to the strand to write. The
// two sides meet at the body buffer, under body_mu_.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, Socket socket, Loop& loop)
      : server_(server),
        loop_(loop),
        socket_(std::move(socket)),
        fd_(static_cast<int>(socket_.native_handle())),
        read_timer_(socket_.get_executor()),
        write_timer_(socket_.get_executor()) {}
  ~Connection() { server_.Unregister(this); }

  void Start() {
    remote_addr_ = PeerAddress(socket_);
    ReadNext();
  }

  const Executor& executor() { return socket_.get_executor(); }

  // Closes the connection unless a request is being served; from any thread.
  void CloseIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }

  // Breaks every read and write in progress, which ends a handler's wait for its body.
  void Force() {
    std::lock_guard lock(close_mu_);
    if (!closed_) internal::Break(fd_);
  }

 private:
  // ---- On the loop.

  void Close() {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    socket_.close(ec);
    read_timer_.cancel();
    write_timer_.cancel();
    std::lock_guard body_lock(body_mu_);
    if (!body_done_ && !body_error_) body_error_ = base::Error("unexpected EOF");
    body_changed_.notify_all();
  }

  // Bounds the read in progress: a header or idle wait closes the connection when it runs out,
  // a body read fails with a time-out while the response can still go out. A wait that fires
  // before the deadline looks again and waits on, so most requests set a deadline without
  // touching the timer queue, which the loop shares.
  void SetReadDeadline(base::Duration timeout) {
    read_deadline_ = Clock::now() + timeout;
    if (timer_expiry_ > read_deadline_) ArmReadTimer(read_deadline_);
  }
  void ClearReadDeadline() { read_deadline_ = Clock::time_point::max(); }

  void ArmReadTimer(Clock::time_point when) {
    timer_expiry_ = when;
    uint64_t generation = ++timer_generation_;
    read_timer_.expires_at(when);
    read_timer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec) return;
      // A handler's thread may hold the connection (see SendDirect).
      std::lock_guard lock(self->close_mu_);
      if (self->closed_ || generation != self->timer_generation_) return;
      self->timer_expiry_ = Clock::time_point::max();
      if (self->read_deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->read_deadline_) return self->ArmReadTimer(self->read_deadline_);
      self->ClearReadDeadline();
      if (!self->in_body_) return self->Close();
      self->body_timed_out_ = true;
      // The pending read ends, and reports the time-out; writes go on.
      self->body_read_cancel_.emit(asio::cancellation_type::terminal);
    });
  }

  void Write(const std::array<asio::const_buffer, 2>& buffers, std::function<void()> then) {
    write_timer_.expires_after(server_.options.io_timeout);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Close();
    });
    asio::async_write(
        socket_, buffers,
        [self = shared_from_this(), then = std::move(then)](beast::error_code ec, size_t) {
          self->write_timer_.cancel();
          if (ec || self->closed_) return self->Close();
          then();
        });
  }

  // Feeds what is buffered to the parser, which throws on a field of 64 KiB or more: that is
  // a field too large, not a failure of the server.
  size_t Feed(beast::error_code& ec) {
    size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
    }
    buffer_.consume(used);
    return used;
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
    in_body_ = false;
    discard_ = false;
    handler_scheduled_ = false;
    if (first_request_ || buffer_.size() > 0) {
      SetReadDeadline(server_.options.read_header_timeout);
      return ReadHeader();
    }
    // A kept-alive connection waits for its next request's first byte under the idle time-out,
    // and for the rest of the header under the header time-out.
    SetReadDeadline(server_.options.idle_timeout);
    socket_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec || self->closed_) return self->Close();
                              self->ClearReadDeadline();
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      Feed(ec);
      if (ec != bhttp::error::need_more) {
        ClearReadDeadline();
        if (ec) return OnHeaderError(ec);
        return OnHeader();
      }
    }
    if (read_deadline_ == Clock::time_point::max()) {
      SetReadDeadline(server_.options.read_header_timeout);
    }
    socket_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec || self->closed_) return self->Close();
                              self->ReadHeader();
                            });
  }

  void OnHeaderError(const beast::error_code& ec) {
    first_request_ = false;
    if (ec == bhttp::error::header_limit) {
      return Reject(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return Reject(413, "413 Request Entity Too Large");
    if (!IsParseError(ec) || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
      return Close();
    }
    Reject(400, "400 Bad Request");
  }

  void OnHeader() {
    first_request_ = false;
    busy_ = true;
    auto& message = parser_->get();
    request_ = Request();
    Request& request = request_;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.header.Add(field.name_string(), std::string(field.value()));
    }
    if (std::optional<Refusal> refusal = checkRequestHead(message.version(), request.header)) {
      return Reject(refusal->status, std::move(refusal->body));
    }
    boost::system::result<boost::urls::url_view> url =
        boost::urls::parse_uri_reference(request.target);
    if (!url) return Reject(400, "400 Bad Request");
    request.path = url->path();
    if (request.path.empty()) request.path = "/";
    request.raw_query = std::string(url->encoded_query());
    request.proto = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // An absolute-form target names the host itself, over any Host field.
    request.host = url->has_authority() ? std::string(url->encoded_host_and_port())
                                        : request.header.Get("Host");
    request.remote_addr = remote_addr_;
    request.context = server_.force_ctx;
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    head_only_ = request.method == "HEAD";
    if (parser_->chunked()) {
      request.content_length = -1;
    } else {
      request.content_length = static_cast<int64_t>(parser_->content_length().value_or(0));
    }
    has_body_ = !parser_->is_done();
    {
      std::lock_guard lock(body_mu_);
      pending_.clear();
      pending_offset_ = 0;
      body_done_ = !has_body_;
      body_error_.reset();
      paused_ = false;
    }
    if (!has_body_) return Schedule();
    in_body_ = true;
    body_timed_out_ = false;
    if (!EqualFold(request.header.Get("Expect"), "100-continue")) return PumpBody();
    // The body is read at once, so the client may send it at once.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Write({asio::buffer(kContinue.data(), kContinue.size()), asio::const_buffer()},
          [this] { PumpBody(); });
  }

  // Moves body bytes from the socket to the handler's buffer until the window is full or the
  // body ends; after the response, reads and drops what the handler left.
  void PumpBody() {
    while (!closed_) {
      if (parser_->is_done()) return EndBody({});
      {
        std::lock_guard lock(body_mu_);
        if (!discard_ && pending_.size() - pending_offset_ >= kBodyWindow) {
          paused_ = true;
          break;
        }
      }
      if (buffer_.size() == 0) return ReadBodyBytes();
      char scratch[kReadBytes];
      auto& body = parser_->get().body();
      body.data = scratch;
      body.size = sizeof scratch;
      beast::error_code ec;
      size_t used = Feed(ec);
      size_t got = sizeof scratch - body.size;
      if (got > 0 && !Deliver(std::string_view(scratch, got))) return;
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more || (!ec && used == 0 && got == 0)) {
        return ReadBodyBytes();
      }
      if (ec) return EndBody(ec);
    }
    if (!closed_ && !handler_scheduled_) Schedule();
  }

  // False when the connection closed because the handler left more than it may drain.
  bool Deliver(std::string_view bytes) {
    if (discard_) {
      drained_ += bytes.size();
      if (drained_ <= kMaxDrainBytes) return true;
      Close();
      return false;
    }
    std::lock_guard lock(body_mu_);
    pending_.append(bytes);
    body_changed_.notify_all();
    return true;
  }

  void ReadBodyBytes() {
    SetReadDeadline(server_.options.io_timeout);
    socket_.async_read_some(
        buffer_.prepare(kReadBytes),
        asio::bind_cancellation_slot(body_read_cancel_.slot(),
                                     [self = shared_from_this()](beast::error_code ec, size_t n) {
                                       self->ClearReadDeadline();
                                       self->buffer_.commit(n);
                                       if (self->closed_) return;
                                       if (self->body_timed_out_) ec = beast::error::timeout;
                                       if (ec == asio::error::eof)
                                         ec = bhttp::error::partial_message;
                                       if (ec) return self->EndBody(ec);
                                       self->PumpBody();
                                     }));
  }

  void EndBody(const beast::error_code& ec) {
    in_body_ = false;
    {
      std::lock_guard lock(body_mu_);
      if (ec) {
        body_error_ = BodyError(ec);
      } else {
        body_done_ = true;
      }
      body_changed_.notify_all();
    }
    if (ec) keep_alive_ = false;
    if (discard_) return ec ? Close() : ReadNext();
    if (handler_scheduled_) return;
    // Before the handler: a body too large is the handler's to answer, a malformed one is
    // refused, and a client that left or stalled has no one to answer to.
    if (!ec || ec == bhttp::error::body_limit) return Schedule();
    if (IsParseError(ec) && ec != bhttp::error::partial_message) {
      return Reject(400, "400 Bad Request");
    }
    Close();
  }

  void Schedule() {
    handler_scheduled_ = true;
    // Here only with the whole body read (or none): a handler still reading needs the strand.
    server_.RunBlocking(
        loop_, [self = shared_from_this()] { self->RunHandler(); }, !in_body_);
  }

  // A response to a request that could not be read; the connection closes after it.
  void Reject(int status, std::string text) {
    busy_ = true;
    keep_alive_ = false;
    version_ = 11;
    head_only_ = false;
    Prepare(Response::Text(status, std::move(text)));
    Send();
  }

  void Send() {
    if (closed_) return;
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_), asio::const_buffer()};
    if (streamed_) {
      buffers[1] = asio::buffer(chunk_);
    } else if (!head_only_ && !bodyless_) {
      buffers[1] = asio::buffer(response_.body) + body_sent_;
    }
    SendThen(buffers, !streamed_ || source_done_);
  }

  void SendThen(const std::array<asio::const_buffer, 2>& buffers, bool last) {
    if (last) return Write(buffers, [this] { Finish(); });
    Write(buffers, [this] {
      // The next piece comes from user code, which may block; the strand has nothing else to
      // do meanwhile.
      server_.RunBlocking(
          loop_,
          [self = shared_from_this()] {
            bool ok = self->ReadChunk();
            asio::post(self->socket_.get_executor(), [self, ok] {
              if (!ok) return self->Close();
              if (self->chunk_.empty()) return self->Finish();
              self->SendThen({asio::buffer(self->chunk_), asio::const_buffer()},
                             self->source_done_);
            });
          },
          true);
    });
  }

  void Finish() {
    response_ = Response();
    chunk_.clear();
    if (!keep_alive_) return Close();
    bool ended;
    bool resume;
    {
      std::lock_guard lock(body_mu_);
      ended = body_done_;
      pending_.clear();
      pending_offset_ = 0;
      resume = paused_;
      paused_ = false;
    }
    if (ended) return ReadNext();
    // The handler left part of its body: read past it to keep the connection, within bounds.
    discard_ = true;
    drained_ = 0;
    if (resume) PumpBody();
  }

  // ---- Where the handler runs: on the strand, or on another thread of the loop.

  void RunHandler() {
    Request& request = request_;
    if (has_body_) {
      request.body = [this](std::span<char> out) { return ReadBody(out); };
    }
    {
      std::lock_guard lock(body_mu_);
      in_handler_ = true;
    }
    Response response;
    try {
      response = server_.handler(request);
    } catch (const std::exception&) {
      // Handlers return errors as responses; one that throws gets a bare 500 and a closed
      // connection, as Go's server treats a panicking handler.
      response = Error(StatusText(500), 500);
      keep_alive_ = false;
    }
    {
      std::lock_guard lock(body_mu_);
      in_handler_ = false;
    }
    request = Request();
    bool ok = Prepare(std::move(response));
    if (ok && !has_body_ && !streamed_ && SendDirect()) return;
    asio::post(socket_.get_executor(), [self = shared_from_this(), ok] {
      if (!ok) return self->Close();
      self->Send();
    });
  }

  // The common case, finished on the thread that ran the handler: a request without a body gets a
  // whole response in one write from here, and the wait for the next request starts here too,
  // so that a request costs no hand-off. Off the strand (a queued handler), the loop holds
  // nothing of the connection meanwhile; close_mu_ keeps its closes and time-outs out. False when
  // the socket took only part: the loop sends the rest.
  bool SendDirect() {
    std::lock_guard lock(close_mu_);
    if (closed_) return true;
    std::string_view body = head_only_ || bodyless_ ? std::string_view() : response_.body;
    base::Result<size_t> n = internal::SendNow(fd_, head_, body);
    if (!n) {
      Close();
      return true;
    }
    size_t sent = *n;
    if (sent < head_.size() + body.size()) {
      size_t from_head = std::min(sent, head_.size());
      head_.erase(0, from_head);
      body_sent_ = sent - from_head;
      return false;
    }
    Finish();
    return true;
  }

  base::Result<size_t> ReadBody(std::span<char> out) {
    std::unique_lock lock(body_mu_);
    if (!in_handler_) return base::Fail(base::Error("http: invalid Read on closed Body"));
    if (out.empty()) return 0;
    // The loop bounds every wait for the client with the I/O time-out and reports it here.
    body_changed_.wait(lock, [this] {
      return pending_offset_ < pending_.size() || body_done_ || body_error_.has_value();
    });
    size_t n = std::min(out.size(), pending_.size() - pending_offset_);
    if (n == 0) {
      if (body_error_) return base::Fail(*body_error_);
      return 0;
    }
    std::memcpy(out.data(), pending_.data() + pending_offset_, n);
    pending_offset_ += n;
    if (pending_offset_ == pending_.size()) {
      pending_.clear();
      pending_offset_ = 0;
    } else if (pending_offset_ >= kBodyWindow) {
      pending_.erase(0, pending_offset_);
      pending_offset_ = 0;
    }
    if (paused_ && pending_.size() - pending_offset_ <= kBodyWindow / 2) {
      paused_ = false;
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->PumpBody(); });
    }
    return n;
  }

  // Lays out the status line and header of `response` in head_, and its first streamed piece
  // (read first, to sniff its type) in chunk_. False when the stream failed at once.
  bool Prepare(Response response) {
    response_ = std::move(response);
    int status = response_.status;
    if (status < 100 || status > 999) status = 500;
    bodyless_ = (status >= 100 && status < 200) || status == 204 || status == 304;
    streamed_ = static_cast<bool>(response_.body_source) && !bodyless_ && !head_only_;
    bool has_source = static_cast<bool>(response_.body_source) && !bodyless_;
    if (server_.shutting_down) keep_alive_ = false;

    remaining_ = -1;
    chunked_ = false;
    source_done_ = true;
    body_sent_ = 0;
    chunk_.clear();
    chunk_data_ = {};
    std::string content_length = response_.header.Get("Content-Length");
    if (has_source && !content_length.empty()) {
      remaining_ = std::strtoll(content_length.c_str(), nullptr, 10);
    } else if (streamed_) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        keep_alive_ = false;
      }
    }
    const int64_t declared = remaining_;
    bool need_type = !bodyless_ && !response_.header.Has("Content-Type");
    if (streamed_ && !ReadChunk()) return false;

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
      std::string_view sample = streamed_ ? chunk_data_ : std::string_view(response_.body);
      if (!sample.empty()) head_ += "Content-Type: " + DetectContentType(sample) + "\r\n";
    }
    if (!response_.header.Has("Date")) {
      head_ += "Date: ";
      head_ += CachedDate();
      head_ += "\r\n";
    }
    if (!bodyless_) {
      if (has_source && declared >= 0) {
        head_ += "Content-Length: " + std::to_string(declared) + "\r\n";
      } else if (chunked_) {
        head_ += "Transfer-Encoding: chunked\r\n";
      } else if (!has_source) {
        if (head_only_ && !content_length.empty()) {
          head_ += "Content-Length: " + content_length + "\r\n";
        } else if (!head_only_ || !response_.body.empty()) {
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
    return true;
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
    try {
      n = response_.body_source(std::span<char>(&chunk_[kFrame], want));
    } catch (const std::exception&) {
      return false;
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

  ServerState& server_;
  Loop& loop_;
  Socket socket_;
  const int fd_;
  Timer read_timer_;
  // Ends the body read in progress when its time runs out (on the strand).
  asio::cancellation_signal body_read_cancel_;
  // Under close_mu_ when a handler's thread holds the connection.
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point timer_expiry_ = Clock::time_point::max();
  uint64_t timer_generation_ = 0;
  Timer write_timer_;
  std::string remote_addr_;

  // The loop's.
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool first_request_ = true;
  bool in_body_ = false;
  bool body_timed_out_ = false;
  bool handler_scheduled_ = false;
  bool discard_ = false;
  size_t drained_ = 0;

  // Handed between the strand and the handler's thread with the work, never used by both at
  // once.
  Request request_;
  bool has_body_ = false;
  bool head_only_ = false;
  unsigned version_ = 11;
  Response response_;
  std::string head_;
  std::string chunk_;
  std::string_view chunk_data_;
  int64_t remaining_ = -1;
  bool chunked_ = false;
  bool streamed_ = false;
  bool bodyless_ = false;
  bool source_done_ = true;
  size_t body_sent_ = 0;

  // Either side may drop keep-alive: the loop when the body fails, the handler's thread when a
  // handler throws.
  std::atomic<bool> keep_alive_{false};
  std::atomic<bool> busy_{false};

  // The request body between the loop, which fills it, and the handler, which drains it.
  std::mutex body_mu_;
  std::condition_variable body_changed_;
  std::string pending_;
  size_t pending_offset_ = 0;
  bool body_done_ = true;
  std::optional<base::Error> body_error_;
  // The loop stopped reading with a full window; the handler's reads start it again.
  bool paused_ = false;
  bool in_handler_ = false;

  // Held to close, and by a handler's thread that drives the connection (SendDirect);
  // recursive, as what it drives may close.
  std::recursive_mutex close_mu_;
  std::atomic<bool> closed_{false};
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

void ServerState::RunBlocking(Loop& loop, std::function<void()> task, bool here) {
  if (here && !t_in_task) return RunHere(loop, std::move(task), false);
  asio::post(loop.ioc, [this, &loop, task = std::move(task), here]() mutable {
    RunHere(loop, std::move(task), !here);
  });
}

void ServerState::RunHere(Loop& loop, std::function<void()> task, bool needs_loop) {
  if (Admit(loop, needs_loop)) {
    t_in_task = true;
    task();
    task = nullptr;  // what it holds goes before the slot does
    t_in_task = false;
    Release(loop);
  } else {
    std::lock_guard lock(queue_mu);
    queue.push_back(std::move(task));
    queued.fetch_add(1);
  }
  // Also after queueing: a slot freed meanwhile by a thread that saw no queue is taken. Off
  // this thread, which may hold a connection's strand: that connection's next request must not
  // wait behind others' handlers.
  if (queued.load() > 0) asio::post(loop.ioc, [this, &loop] { Drain(loop); });
}

bool ServerState::Admit(Loop& loop, bool needs_loop) {
  if (busy.fetch_add(1) >= options.max_handler_threads) {
    busy.fetch_sub(1);
    return false;
  }
  loop.progress.fetch_add(1, std::memory_order_relaxed);
  int in_tasks = loop.busy.fetch_add(1) + 1;
  if (needs_loop && loop.running.load() - in_tasks < 1) {
    std::lock_guard lock(loop.mu);
    if (loop.running.load() - loop.busy.load() < 1 && !AddRunner(loop)) {
      loop.busy.fetch_sub(1);
      busy.fetch_sub(1);
      return false;
    }
  }
  // After the count went up, which a watchdog going to sleep reads after its flag.
  if (watch_asleep.load()) WakeWatchdog();
  return true;
}

void ServerState::Release(Loop& loop) {
  loop.busy.fetch_sub(1);
  loop.progress.fetch_add(1, std::memory_order_relaxed);
  busy.fetch_sub(1);
}

void ServerState::Drain(Loop& loop) {
  while (queued.load() > 0) {
    // A queued task runs off its connection's strand and may wait for the loop's I/O.
    if (!Admit(loop, true)) return;
    std::function<void()> task;
    {
      std::lock_guard lock(queue_mu);
      if (!queue.empty()) {
        task = std::move(queue.front());
        queue.pop_front();
        queued.fetch_sub(1);
      }
    }
    if (task) {
      t_in_task = true;
      task();
      task = nullptr;
      t_in_task = false;
    }
    Release(loop);
  }
}

void ServerState::RunLoopThread(Loop& loop, std::list<std::jthread>::iterator self) {
  // One handler at a time, so that a thread the loop no longer needs notices at once. Zero when
  // the loop stops.
  while (loop.ioc.run_one() > 0) {
    if (loop.running.load(std::memory_order_relaxed) - loop.busy.load(std::memory_order_relaxed) >
            1 &&
        !Park(loop)) {
      break;
    }
  }
  std::lock_guard lock(loop.mu);
  if (loop.joining) return;  // Serve joins it
  // Hand this thread's handle to the loop's next start to join; the thread returns right after.
  loop.finished.push_back(std::move(*self));
  loop.threads.erase(self);
}

bool ServerState::Park(Loop& loop) {
  std::unique_lock lock(loop.mu);
  // Another thread may have started a task meanwhile: then this one is needed after all.
  if (loop.running.load() - loop.busy.load() <= 1) return true;
  --loop.running;
  ++loop.parked;
  bool asked = loop.unpark.wait_for(lock, kIdleLifetime,
                                    [&loop] { return loop.wanted > 0 || loop.joining; });
  --loop.parked;
  if (loop.joining) return false;
  if (asked) {
    --loop.wanted;  // the one who asked counted it running
    return true;
  }
  --extra_threads;
  return false;
}

bool ServerState::AddRunner(Loop& loop) {
  if (loop.joining) return false;
  if (loop.parked > loop.wanted) {
    ++loop.wanted;
    ++loop.running;
    loop.unpark.notify_one();
    return true;
  }
  return StartThread(loop);
}

bool ServerState::StartThread(Loop& loop) {
  // Threads that ended only return from their function now.
  loop.finished.clear();
  if (loop.joining || extra_threads.load() >= options.max_handler_threads) return false;
  ++extra_threads;
  ++loop.running;
  auto self = loop.threads.emplace(loop.threads.end());
  *self = std::jthread([this, &loop, self] { RunLoopThread(loop, self); });
  return true;
}

void ServerState::Watch() {
  std::unique_lock lock(watch_mu);
  int quiet = 0;
  while (!watch_stop) {
    if (quiet >= kQuietTicks) {
      // Asleep only once no task runs after the flag is up: a task that starts meanwhile sees
      // the flag and wakes this.
      watch_asleep = true;
      bool idle = std::all_of(loops.begin(), loops.end(),
                              [](const auto& loop) { return loop->busy.load() == 0; });
      if (idle) {
        watch_changed.wait(lock, [this] { return watch_stop || !watch_asleep; });
      }
      watch_asleep = false;
      quiet = 0;
      continue;
    }
    watch_changed.wait_for(lock, kWatchTick, [this] { return watch_stop; });
    bool any = false;
    for (auto& loop : loops) {
      uint64_t progress = loop->progress.load();
      int in_tasks = loop->busy.load();
      if (in_tasks > 0) any = true;
      // No task started or ended for a tick, and every thread of the loop is in one.
      if (in_tasks > 0 && progress == loop->progress_seen && in_tasks >= loop->running.load()) {
        std::lock_guard loop_lock(loop->mu);
        if (loop->busy.load() >= loop->running.load()) AddRunner(*loop);
      }
      loop->progress_seen = progress;
    }
    quiet = any ? 0 : quiet + 1;
  }
}

void ServerState::WakeWatchdog() {
  std::lock_guard lock(watch_mu);
  watch_asleep = false;
  watch_changed.notify_all();
}

void ServerState::StopWatchdog() {
  {
    std::lock_guard lock(watch_mu);
    watch_stop = true;
    watch_changed.notify_all();
  }
  if (watchdog.joinable()) watchdog.join();
}

// Each connection goes to the next loop, on a strand of its own.
void ServerState::Accept(Listener& listener) {
  internal::AcceptEach(
      *listener.acceptor, listener.protocol,
      [this] { return asio::make_strand(loops[next_loop++ % loops.size()]->ioc); },
      [this, &listener](Socket socket) {
        if (listener.protocol.family() != AF_UNIX) {
          beast::error_code ec;
          socket.set_option(asio::ip::tcp::no_delay(true), ec);
        }
        asio::io_context* context = &socket.get_executor().get_inner_executor().context();
        auto loop = std::find_if(loops.begin(), loops.end(),
                                 [context](const auto& loop) { return &loop->ioc == context; });
        auto connection = std::make_shared<Connection>(*this, std::move(socket), **loop);
        if (Register(connection)) {
          asio::post(connection->executor(), [connection] { connection->Start(); });
        }
      });
}

struct Server::Impl : ServerState {
  using ServerState::ServerState;

  // A listening socket that no child holds, bound to `endpoint`.
  base::Status Listen(const Protocol::endpoint& endpoint, bool dual_stack, std::string_view what) {
    auto acceptor = std::make_unique<Acceptor>(ioc.get_executor());
    Protocol protocol = endpoint.protocol();
    beast::error_code ec;
    auto fail = [&](std::string_view op) {
      return base::Fail(base::Wrapf(internal::SocketError(ec.value(), op), "{}", what));
    };
    base::Result<int> fd = internal::OpenListenSocket(protocol.family(), protocol.protocol());
    if (!fd) return base::Fail(base::Wrapf(fd.error(), "{}", what));
    acceptor->assign(protocol, *fd, ec);
    if (ec) {
      internal::CloseSocket(*fd);
      return fail("socket");
    }
    if (dual_stack) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    acceptor->non_blocking(true, ec);
    listeners.push_back(Listener{std::move(acceptor), protocol});
    return {};
  }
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
  std::string what = fmt::format("listen tcp {}", address);
  if (base::Status listening = impl_->Listen(Protocol::endpoint(endpoint), host.empty(), what);
      !listening) {
    return base::Fail(listening.error());
  }
  return FormatAddress(impl_->listeners.back().acceptor->local_endpoint(ec));
}

base::Status Server::ListenUnix(std::string_view path) {
  base::Result<sockaddr_un> address = base::internal::UnixAddress(path, "listen");
  if (!address) return base::Fail(address.error());
  Protocol::endpoint endpoint(&*address, sizeof *address);
  if (base::Status listening = impl_->Listen(endpoint, false, fmt::format("listen unix {}", path));
      !listening) {
    return listening;
  }
  impl_->unix_paths.emplace_back(path);
  return {};
}

base::Status Server::Serve(const base::Context& ctx) {
  Impl& impl = *impl_;
  if (impl.listeners.empty()) return base::Fail(base::Error("http: server has no listener"));
  auto [force_ctx, force] = base::WithCancel(base::Context::Background());
  impl.force_ctx = force_ctx;
  int threads = impl.options.threads > 0
                    ? impl.options.threads
                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < threads; ++i) impl.loops.push_back(std::make_unique<Loop>());
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Work> work;
  work.push_back(asio::make_work_guard(impl.ioc));
  for (auto& loop : impl.loops) work.push_back(asio::make_work_guard(loop->ioc));
  std::jthread listening([&impl] { impl.ioc.run(); });
  for (auto& loop : impl.loops) {
    std::lock_guard lock(loop->mu);
    loop->running = 1;
    auto self = loop->threads.emplace(loop->threads.end());
    *self = std::jthread([&impl, &loop = *loop, self] { impl.RunLoopThread(loop, self); });
  }
  impl.watchdog = std::jthread([&impl] { impl.Watch(); });
  for (Listener& listener : impl.listeners) {
    asio::post(impl.ioc, [&impl, &listener] { impl.Accept(listener); });
  }

  ctx.Wait();

  // Stop accepting, then close the connections that wait between requests.
  for (Listener& listener : impl.listeners) {
    asio::post(impl.ioc, [&listener] {
      beast::error_code ec;
      listener.acceptor->close(ec);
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
  impl.StopWatchdog();
  work.clear();
  impl.ioc.stop();
  listening = std::jthread();
  for (auto& loop : impl.loops) {
    loop->ioc.stop();
    std::list<std::jthread> threads;
    std::vector<std::jthread> finished;
    {
      std::lock_guard lock(loop->mu);
      loop->joining = true;
      loop->unpark.notify_all();
      threads = std::move(loop->threads);
      finished = std::move(loop->finished);
    }
    threads.clear();  // joins
  }
  for (const std::string& path : impl.unix_paths) base::internal::RemoveSocketFile(path);
  return {};
}

}  // namespace pelmor::http
