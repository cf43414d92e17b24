/*
 * Serves a temporary backup repository over HTTP while the RestStore lives. Start connects the
 * store's handler to a server, binds a loopback port and runs Serve in a background task, which
 * the destructor cancels.
 */
#include <fcntl.h>
#include <sched.h>

#include <filesystem>
#include <iterator>
#include <thread>

#include "base/http/server.h"
#include "base/unique_fd.h"
#include "testing/host/rest_store.h"

namespace pelmor::testing {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<RestStore>> RestStore::Start(const std::string& netns,
                                                          const std::string& client) {
  std::unique_ptr<RestStore> s(new RestStore());
  // The callbacks keep this raw pointer. It stays valid when `s` is returned, because moving the
  // unique_ptr does not move the object.
  RestStore* self = s.get();
  fs::create_directories(s->Folder());
  s->store_ = host::BackupStore{.folder = [self] { return self->Folder(); },
                                .candidate = [] { return std::string(); },
                                .client = client,
                                .secret = "s3cret",
                                .own = {}};
  s->server_ = std::make_unique<http::Server>(
      [self](http::Request& request) { return self->store_.ServeHTTP(request); },
      http::ServerOptions{.threads = 2, .max_body_bytes = -1});
  // A socket belongs to the namespace of the thread that made it: made on a thread that entered
  // `netns`, it listens there while the server runs here.
  base::Result<std::string> address = base::Fail(base::Error("not listening"));
  // Joined at once, so `address` needs no lock and setns changes no thread but this short-lived
  // one.
  std::jthread([&] {
    if (!netns.empty()) {
      base::UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        address = base::Fail(base::Error::FromErrno(errno, "setns", netns));
        return;
      }
    }
    // Port 0 lets the kernel pick a free port.
    address = self->server_->ListenTCP("127.0.0.1:0");
  }).join();
  if (!address) return base::Fail(address.error());
  s->port_ = address->substr(address->rfind(':') + 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->stop_ = cancel;
  s->tasks_.Go([self, ctx] { (void)self->server_->Serve(ctx); });
  return s;
}

RestStore::~RestStore() {
  // Empty when Start failed before it began serving.
  if (stop_) stop_();
}

std::string RestStore::URL(const std::string& host) const {
  return "http://pelmor:s3cret@" + (host.empty() ? std::string("127.0.0.1") : host) + ":" + port_ +
         "/";
}

size_t RestStore::Keys() const {
  // The iterator throws if the keys folder does not exist, so the repository must be initialised
  // first.
  return std::distance(fs::directory_iterator(dir_.Path("repo/keys")), fs::directory_iterator());
}

}  // namespace pelmor::testing
