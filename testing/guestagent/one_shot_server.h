// A loopback HTTP server for probe tests: it answers one request with a status line, or with
// silence until it is destroyed.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "base/connection.h"
#include "base/context.h"
#include "base/listener.h"

namespace pelmor::testing {

// A loopback server that answers one request with `status_line` (nothing when it is empty, and
// keeps the connection open until the test ends) and keeps the request it read.
class OneShotServer {
 public:
  OneShotServer(std::string bind, std::string status_line) : reply_(std::move(status_line)) {
    auto listener = base::Listener::ListenTcp(bind);
    if (!listener) return;
    listener_ = std::move(*listener);
    listening_ = true;
    thread_ = std::jthread([this] { Serve(); });
  }
  ~OneShotServer() {
    cancel_();
    listener_.Close();
  }

  bool ok() const { return listening_; }
  std::string Port() const {
    return listener_.Address().substr(listener_.Address().rfind(':') + 1);
  }
  std::string Request() {
    thread_.join();
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void Serve() {
    auto conn = listener_.Accept(ctx_);
    if (!conn) return;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto got = conn->Read(ctx_, buffer);
      if (!got || *got == 0) break;
      request.append(buffer, *got);
    }
    {
      std::lock_guard lock(mutex_);
      request_ = request;
    }
    if (reply_.empty()) {
      ctx_.Wait();
      return;
    }
    (void)conn->WriteAll(ctx_, reply_ + "Content-Length: 0\r\n\r\n");
  }

  std::pair<base::Context, base::CancelFunc> made_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = made_.first;
  base::CancelFunc cancel_ = made_.second;
  std::string reply_;
  bool listening_ = false;
  base::Listener listener_;
  std::mutex mutex_;
  std::string request_;
  std::jthread thread_;
};

}  // namespace pelmor::testing
