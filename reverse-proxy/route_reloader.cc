#include "reverse-proxy/route_reloader.h"

#include <mutex>

#include "base/read_file.h"

namespace pelmor::reverseproxy {

RouteReloader::RouteReloader(std::string path, base::Logf log)
    : path_(std::move(path)), log_(log), failures_(std::move(log)) {}

bool RouteReloader::changed() {
  std::optional<FileStamp> now = StampOf(path_);
  std::shared_lock lock(mu_);
  return !now || !cached_ || !mtime_ || !(*now == *mtime_);
}

base::Result<std::shared_ptr<const Routing>> RouteReloader::load() {
  // The stamp before the read: a file replaced in between then reads as changed next time,
  // where a stamp taken after would pin the older table to the newer stamp.
  std::optional<FileStamp> stamp = StampOf(path_);
  auto text = base::ReadFile(path_);
  if (!text) return base::Fail(text.error());
  auto table = routes::Parse(*text);
  if (!table) return base::Fail(table.error());
  std::shared_ptr<const Routing> routing = newRouting(*std::move(table), log_);
  std::unique_lock lock(mu_);
  cached_ = routing;
  if (stamp) mtime_ = stamp;
  return routing;
}

std::shared_ptr<const Routing> RouteReloader::current() {
  if (!changed()) {
    std::shared_lock lock(mu_);
    return cached_;
  }
  auto loaded = load();
  if (loaded) {
    // A later failure logs even when it repeats one from before this good file.
    failures_.Forget();
    return *loaded;
  }
  std::shared_ptr<const Routing> held;
  {
    std::shared_lock lock(mu_);
    held = cached_;
  }
  if (!held) {
    static const std::shared_ptr<const Routing> kEmpty = newRouting({}, {});
    return kEmpty;
  }
  failures_.Say("reverse-proxy: routes reload failed, keeping the current table: {}",
                loaded.error().message());
  return held;
}

}  // namespace pelmor::reverseproxy
