#include "agent/guestfirmware/server.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"
#include "base/task_group.h"
#include "base/wake.h"

namespace pelmor::guestfirmware {

namespace {

// The host went away: the stream ended between frames, or the port reports a broken pipe.
bool HostWentAway(const base::Error& error) { return error.Is(kErrEOF) || error.Errno() == EPIPE; }

// Runs every task at once on a thread of its own: an idle one when there is one, else a new one.
// A thread whose task is done waits a while for the next, so that a busy channel does not pay a
// thread's start and join per request; no task ever waits for another to finish.
class HandlerPool {
 public:
  HandlerPool() = default;
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() { Wait(); }

  void Run(std::function<void()> task) {
    {
      std::unique_lock lock(mu_);
      ++busy_;
      if (idle_ > handed_.size()) {
        handed_.push_back(std::move(task));
        // Woken after the unlock, so that the idle thread does not wake only to wait for mu_.
        lock.unlock();
        wake_.notify_one();
        return;
      }
    }
    threads_.Go([this, task = std::move(task)]() mutable { Work(std::move(task)); });
  }

  // Returns once every task has returned; the idle threads end with it.
  void Wait() {
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [this] { return busy_ == 0; });
      closing_ = true;
      wake_.notify_all();
    }
    threads_.Wait();
    std::lock_guard lock(mu_);
    closing_ = false;
  }

 private:
  // How long an idle thread waits for a task before it ends.
  static constexpr auto kLinger = std::chrono::seconds(10);

  void Work(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // the task's captures go before it counts as done
      std::unique_lock lock(mu_);
      if (--busy_ == 0) done_.notify_all();
      ++idle_;
      wake_.wait_for(lock, kLinger, [this] { return !handed_.empty() || closing_; });
      --idle_;
      if (handed_.empty()) return;
      task = std::move(handed_.front());
      handed_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // a task was handed over, or the pool closes
  std::condition_variable done_;  // busy_ reached zero
  // Tasks handed to idle threads and not yet taken; never more than there are idle threads.
  std::deque<std::function<void()>> handed_;
  size_t idle_ = 0;
  size_t busy_ = 0;  // tasks started and not yet returned
  bool closing_ = false;
  base::TaskGroup threads_;
};

class Server {
 public:
  Server(const base::Context& ctx, Stream& port, const DispatchFunc& dispatch,
         const ActPredicate& is_act)
      : ctx_(ctx), port_(port), dispatch_(dispatch), is_act_(is_act) {}

  base::Status Serve() {
    base::TaskGroup watcher;
    watcher.Go([this] { WatchForClose(); });
    // The caller takes the reading role first; ReadNext passes it on from request to request.
    ReadNext();
    handlers_.Wait();
    server_done_.Notify();
    watcher.Wait();
    return result_;
  }

 private:
  // Closes the port when the context ends, once every running handler has replied.
  void WatchForClose() {
    if (server_done_.Wait(ctx_)) return;
    std::unique_lock close(close_mutex_);
    port_.Close();
  }

  // Leader and followers: the thread that read a request hands the reading role to another
  // thread of the pool and runs the request itself. Reads go on while the handler runs, and the
  // request's answer does not wait for a second thread to wake up.
  void ReadNext() {
    for (;;) {
      if (ctx_.Done()) {
        result_ = ctx_.Err();
        return;
      }
      auto body = frames_.Next(base::Context::Background());
      if (!body) {
        if (!HostWentAway(body.error())) result_ = base::Fail(body.error());
        // Nobody reads the replies still being written: on the virtio port a write waits for a
        // host to come back, and would hand the old host's reply to the next one.
        drop_replies_();
        return;
      }
      // A frame that arrived while the context ended is not served: the server drains.
      if (ctx_.Done()) {
        result_ = ctx_.Err();
        return;
      }
      auto request = base::DecodeJson<Request>(*body);
      if (!request) {
        result_ = base::Fail(request.error());
        return;
      }
      // At the cap the reader answers by itself and reads on: no thread is started.
      if (running_.load() >= kMaxRunningRequests) {
        std::shared_lock close(close_mutex_);
        if (request->verb == kCancelVerb) {
          ServeCancel(*request);
        } else {
          Send(Response{
              request->id,
              fmt::format("guestfirmware: too many requests in flight ({})", kMaxRunningRequests),
              {}});
        }
        continue;
      }
      ++running_;
      auto [request_ctx, cancel] = base::WithCancel(ctx_);
      // Registered before the next read, so that a cancel right behind the request finds it.
      uint64_t token = Register(request->id, cancel);
      handlers_.Run([this] { ReadNext(); });
      Handle(*request, request_ctx, cancel, token);
      --running_;
      return;
    }
  }

  // A request id shared by two requests points at the newer one; each entry carries a token so
  // that the older request, finishing first, cannot remove the newer one's entry.
  uint64_t Register(uint64_t id, base::CancelFunc cancel) {
    std::lock_guard lock(table_mutex_);
    uint64_t token = ++next_token_;
    cancels_[id] = Entry{token, std::move(cancel)};
    return token;
  }

  void Unregister(uint64_t id, uint64_t token) {
    std::lock_guard lock(table_mutex_);
    auto it = cancels_.find(id);
    if (it != cancels_.end() && it->second.token == token) cancels_.erase(it);
  }

  void CancelRunning(uint64_t id) {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(table_mutex_);
      auto it = cancels_.find(id);
      if (it == cancels_.end()) return;
      cancel = it->second.cancel;
    }
    cancel();
  }

  void Handle(const Request& request, const base::Context& ctx, const base::CancelFunc& cancel,
              uint64_t token) {
    {
      std::shared_lock close(close_mutex_);
      if (request.verb == kCancelVerb) {
        ServeCancel(request);
      } else {
        std::unique_lock<std::mutex> act;
        if (is_act_(request.verb)) act = std::unique_lock(act_mutex_);
        Send(BuildResponse(request.id, dispatch_(ctx, request.verb, request.payload)));
      }
    }
    Unregister(request.id, token);
    cancel();
  }

  void ServeCancel(const Request& request) {
    if (auto target = base::DecodeJson<CancelRequest>(request.payload.text)) {
      CancelRunning(target->id);
    }
    Send(Response{request.id, {}, {}});
  }

  static Response BuildResponse(uint64_t id, const Outcome& outcome) {
    Response response{id, {}, {}};
    if (outcome.error) {
      response.error = outcome.error->message();
    } else if (outcome.result) {
      if (*outcome.result) {
        response.payload.text = **outcome.result;
      } else {
        response.error = outcome.result->error().message();
      }
    }
    return response;
  }

  // Writes one response frame. One whose encoding is over the frame cap is answered with the
  // cap's error instead, so that the client does not wait out its time-out for that id; other
  // write failures are dropped (the reader loop sees a dead port on its own).
  void Send(const Response& response) {
    auto body = base::EncodeJson(response);
    if (!body) body = base::EncodeJson(Response{response.id, body.error().message(), {}});
    if (!body) return;
    std::lock_guard write(write_mutex_);
    auto status = WriteFrame(replies_, port_, *body);
    if (!status && body->size() > kMaxFrameBody) {
      if (auto short_body = base::EncodeJson(Response{response.id, status.error().message(), {}})) {
        (void)WriteFrame(replies_, port_, *short_body);
      }
    }
  }

  struct Entry {
    uint64_t token = 0;
    base::CancelFunc cancel;
  };

  const base::Context& ctx_;
  Stream& port_;
  FrameReader frames_{port_};  // used by the thread with the reading role
  const DispatchFunc& dispatch_;
  const ActPredicate& is_act_;

  std::mutex table_mutex_;
  std::map<uint64_t, Entry> cancels_;
  uint64_t next_token_ = 0;
  std::mutex write_mutex_;
  std::mutex act_mutex_;
  std::shared_mutex close_mutex_;
  base::Wake server_done_;
  // Ends the writes of replies once the port's reading has ended.
  std::pair<base::Context, base::CancelFunc> reply_scope_ =
      base::WithCancel(base::Context::Background());
  const base::Context& replies_ = reply_scope_.first;
  const base::CancelFunc& drop_replies_ = reply_scope_.second;
  std::atomic<size_t> running_ = 0;  // requests between their read and their reply
  // Set by the last reader; read by Serve once every task has returned.
  base::Status result_;
  HandlerPool handlers_;
};

}  // namespace

base::Status ServeFrames(const base::Context& ctx, Stream& port, const DispatchFunc& dispatch,
                         const ActPredicate& is_act) {
  Server server(ctx, port, dispatch, is_act);
  return server.Serve();
}

}  // namespace pelmor::guestfirmware
