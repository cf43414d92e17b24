/*
 * Publishes the appliance's name and services over mDNS and records the outcome in two small
 * files. Each pass reads the flock name and address, builds the wanted world from the current
 * routing table, and hands it to the responder, which replaces its server only when that world
 * differs from the one being served. The pass then refreshes the server and writes the reports
 * from the responder's state, so set has to come before the reads. A mutex guards the responder's
 * state, while the report cache is touched only by passes, which run one after another.
 */
#include "reverse-proxy/mdns_publisher.h"

#include <sys/socket.h>

#include <algorithm>
#include <stop_token>

#include "base/quote.h"
#include "base/strings.h"
#include "reverse-proxy/gate.h"
#include "reverse-proxy/mdns_socket.h"
#include "shared/atomicfile/atomicfile.h"
#include "shared/routes/hostname.h"

namespace pelmor::reverseproxy {
namespace {

// Deadline for the question put to the network. The question is asked with mu_ held, so readers
// such as published() wait behind it.
constexpr auto kAskFor = std::chrono::seconds(1);

}  // namespace

// Keeps the household interfaces that have a nonzero index now. Having none is an error rather
// than an empty list.
base::Result<std::vector<std::string>> mdnsIfaces() {
  std::vector<std::string> found;
  for (const std::string& name : householdNICs()) {
    if (InterfaceIndex(name) != 0) found.push_back(name);
  }
  if (found.empty()) {
    return base::Fail(base::Errorf("mdns: none of [{}] exist, so there is nowhere to answer",
                                   base::Join(householdNICs(), " ")));
  }
  return found;
}

MdnsResponder::MdnsResponder(std::vector<std::string> ifaces, AskFunc ask, base::Logf log)
    : ifaces_(std::move(ifaces)), ask_(std::move(ask)), log_(log), announce_failures_(log) {}

MdnsResponder::~MdnsResponder() = default;

// cur_ changes only once the new world is in place, so after a failed open the old server stays up
// and the next call with the same world tries again. An empty world takes the server down, and
// after close() every call succeeds without doing anything.
base::Status MdnsResponder::set(const MdnsWorld& world) {
  std::lock_guard lock(mu_);
  if (closed_ || world == cur_) return {};
  if (world.empty()) {
    other_.clear();
    if (conn_) conn_->Close(nullptr);
    conn_.reset();
    cur_ = world;
    return {};
  }
  // Asked only while no server of ours is held; replacing a running one keeps the earlier answer.
  if (!conn_) other_ = otherPelmor(world);
  auto next = open(world);
  if (!next) return base::Fail(next.error());
  // The replacement is already open here, so a failure above never costs the running server.
  if (conn_) conn_->Close(next->get());
  conn_ = std::move(*next);
  cur_ = world;
  return {};
}

// Returns the address heard for the appliance name, or an empty string if nothing answered or the
// answer was our own address.
std::string MdnsResponder::otherPelmor(const MdnsWorld& world) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAskFor);
  std::string heard = ask_(ctx, ifaces_, kApplianceLocalName);
  cancel();
  return !heard.empty() && heard != world.addr ? heard : std::string();
}

base::Result<std::unique_ptr<MdnsServer>> MdnsResponder::open(const MdnsWorld& world) {
  auto zone = MdnsZone::Make(world.addr, world.names);
  if (!zone) {
    return base::Fail(
        base::Errorf("mdns: {} is not an address to publish", base::Quote(world.addr)));
  }
  auto v4 = MdnsSocket::Open(AF_INET);
  if (!v4) return base::Fail(base::Wrapf(v4.error(), "mdns: listen on the v4 group"));
  // IPv6 is optional: if its socket can't be opened, v6 stays empty and the server starts on IPv4
  // alone.
  std::optional<MdnsSocket> v6;
  if (auto opened = MdnsSocket::Open(AF_INET6)) v6 = std::move(*opened);
  for (const MdnsService& s : world.svcs) {
    // The zero byte keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise share a
    // key.
    const std::string key = s.instance + '\0' + s.typ;
    // A service that can't be registered is reported and skipped, and the others are still served.
    if (auto ok = zone->Register(s.instance, s.typ, "local", s.host + ".", s.port); !ok) {
      announce_failures_.SayFor(key, "mdns: announce {} under {}: {}", s.instance, s.typ,
                                ok.error().message());
    } else {
      announce_failures_.Forget(key);
    }
  }
  auto server = MdnsServer::Start(std::move(*v4), std::move(v6), std::move(*zone), ifaces_, log_);
  if (!server) return base::Fail(base::Wrapf(server.error(), "mdns: serve"));
  return server;
}

void MdnsResponder::refresh() {
  std::lock_guard lock(mu_);
  if (conn_) conn_->Refresh();
}

// Final: closed_ turns later set calls into no-ops, and clearing cur_ makes published() return
// nothing.
void MdnsResponder::close() {
  std::lock_guard lock(mu_);
  if (conn_) conn_->Close(nullptr);
  conn_.reset();
  cur_ = {};
  closed_ = true;
}

std::vector<std::string> MdnsResponder::published() {
  std::lock_guard lock(mu_);
  return cur_.names;
}

std::string MdnsResponder::otherHeard() {
  std::lock_guard lock(mu_);
  return other_;
}

MdnsWorld MdnsResponder::world() {
  std::lock_guard lock(mu_);
  return cur_;
}

// Makes the file match content, where nullopt means no file. The cache is updated only after
// success, so a failed write or removal is tried again on the next call, and a file that is
// already absent counts as removed.
base::Status ReportFile::Put(const std::optional<std::string>& content, std::string_view what) {
  if (known_ && content == last_) return {};
  if (content) {
    if (auto ok = atomicfile::Write(path_, *content, 0644, 0755); !ok) {
      return base::Fail(base::Wrapf(ok.error(), "mdns: recording {}", what));
    }
  } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "remove", path_), "mdns: clearing {}", path_));
  }
  known_ = true;
  last_ = content;
  return {};
}

// The bare form of flock is what gets looked up among the published names, but the file receives
// flock as configured, plus a newline. If it isn't published, the file is removed.
base::Status writePublished(ReportFile& file, const std::string& flock,
                            const std::vector<std::string>& published) {
  const bool out = !flock.empty() && std::find(published.begin(), published.end(),
                                               routes::BareHostName(flock)) != published.end();
  return file.Put(out ? std::optional(flock + "\n") : std::nullopt, "the published name");
}

base::Status writeOther(ReportFile& file, const std::string& other) {
  return file.Put(other.empty() ? std::nullopt : std::optional(other + "\n"), "the other pelmor");
}

base::Status mdnsPass(MdnsResponder& responder, RouteReloader& routes, const MdnsFiles& files,
                      MdnsReports& reports) {
  const std::string flock = envValue(files.mdns_env, "FLOCK_NAME");
  const std::string vip = mdnsVIP(files.vip_live, files.vip_env);
  // Holding the shared pointer keeps this table alive while the world is built from it, even if a
  // reload swaps in another.
  const std::shared_ptr<const Routing> table = routes.current();
  // A failure returns before either report is touched, so both files keep their previous contents.
  if (auto ok = responder.set(mdnsWorldFor(vip, flock, table->table.apps)); !ok) return ok;
  responder.refresh();
  if (auto ok = writePublished(reports.published, flock, responder.published()); !ok) return ok;
  return writeOther(reports.other, responder.otherHeard());
}

// The first pass runs on the caller's thread before the task starts. The task holds responder and
// routes by reference, so both must outlive it; reports is shared, so the repeated passes use the
// cache the first one filled.
void serveMDNS(const base::Context& ctx, MdnsResponder& responder, RouteReloader& routes,
               base::TaskGroup& tasks, base::Logf log, MdnsFiles files, base::Duration every) {
  auto reports = std::make_shared<MdnsReports>(files);
  // A pass that fails keeps the program serving HTTP: the next one tries again.
  auto pass = [&responder, &routes, files, reports, log] {
    if (auto ok = mdnsPass(responder, routes, files, *reports); !ok) {
      log("reverse-proxy: mdns: {}", ok.error().message());
    }
  };
  pass();
  tasks.Go([ctx, every, pass](std::stop_token stop) {
    auto [tick, cancel] = base::WithCancel(ctx);
    // Ties the task's stop request to the timer's context, so that stopping ends the wait between
    // passes instead of sitting out the interval.
    std::stop_callback on_stop(stop, cancel);
    while (tick.WaitFor(every)) pass();
  });
}

}  // namespace pelmor::reverseproxy
