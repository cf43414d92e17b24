/*
 * Builds a network namespace with the ip tool, runs dnsmasq inside it on a background thread and
 * holds mute UDP sockets there. Joining a namespace changes only the calling thread, so whatever
 * must happen inside goes through a short-lived thread that Inside() starts and joins. Start()
 * needs its order: namespace, loopback, addresses, dnsmasq, mute sockets, then the wait for an
 * answer. When a step fails, the half-built object is destroyed on return, and its destructor
 * undoes what was done so far.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "base/poll.h"
#include "base/process.h"
#include "testing/dns_namespace.h"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;

base::Status ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  base::Result<std::string> out = base::RunChecked(base::Context::Background(), args);
  if (!out) return base::Fail(out.error());
  return {};
}

// Enters the network namespace `name` on the calling thread.
base::Status enter(const std::string& name) {
  // "ip netns add" leaves a handle for the namespace under /run/netns. The descriptor is needed
  // only for setns; the thread stays inside after it is closed.
  base::UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.valid()) return base::Fail(base::Error::FromErrno(errno, "open", "/run/netns/" + name));
  if (::setns(ns.get(), CLONE_NEWNET) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "setns", name));
  }
  return {};
}

// A mount namespace of the calling thread's own in which `file` stands for /etc/resolv.conf.
base::Status useResolvConf(const std::string& file) {
  // Comes first, so that the two mounts below change this thread's private view of the file system
  // and not the machine's.
  if (::unshare(CLONE_NEWNS) != 0) return base::Fail(base::Error::FromErrno(errno, "unshare"));
  // A new mount namespace inherits the propagation of its mounts. Where "/" is shared, as systemd
  // sets it up, the bind mount below would otherwise spread back to the machine's own
  // /etc/resolv.conf.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "mount", "/"));
  }
  if (::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "mount", "/etc/resolv.conf"));
  }
  return {};
}

// Handles IPv4 only, which is why the first listen address, the one Start() probes, has to be
// IPv4.
sockaddr_in dnsAddress(const std::string& address) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  return at;
}

// Whether anything answers one query (A, "ready.invalid.") at `address` within 200 ms.
bool answers(const std::string& address) {
  static constexpr unsigned char kQuery[] = {
      0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 5,    'r',  'e', 'a',
      'd',  'y',  7,    'i',  'n',  'v',  'a',  'l',  'i',  'd',  0,    0x00, 0x01, 0x00, 0x01};
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Without a timeout recv would block for good when the query is lost or dnsmasq isn't listening
  // yet.
  timeval wait{0, 200000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in at = dnsAddress(address);
  if (::sendto(fd.get(), kQuery, sizeof kQuery, 0, reinterpret_cast<sockaddr*>(&at), sizeof at) <
      0) {
    return false;
  }
  unsigned char reply[512];
  // The content of the reply doesn't matter: an error such as NXDOMAIN also proves that the server
  // is up.
  return ::recv(fd.get(), reply, sizeof reply, 0) > 0;
}

}  // namespace

bool DnsNamespace::Available() {
  return ::geteuid() == 0 && base::LookPath("dnsmasq") && base::LookPath("ip");
}

base::Result<std::unique_ptr<DnsNamespace>> DnsNamespace::Start(DnsNamespaceOptions options) {
  // The process id and this counter keep names apart between test processes and within one:
  // process 4711 makes "pelmor-dns-4711-0", then "pelmor-dns-4711-1".
  static std::atomic<int> made{0};
  std::unique_ptr<DnsNamespace> ns(new DnsNamespace());
  ns->options_ = std::move(options);
  ns->name_ = "pelmor-dns-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  if (base::Status added = ip({"netns", "add", ns->name_}); !added) {
    // An empty name tells the destructor that there is no namespace of ours to delete.
    ns->name_.clear();
    return base::Fail(added.error());
  }
  // Loopback starts out down in a new network namespace, and nothing can be reached through it
  // until it is up.
  if (base::Status up = ip({"-n", ns->name_, "link", "set", "lo", "up"}); !up) {
    return base::Fail(up.error());
  }
  // The addresses must be in place before dnsmasq starts and before the mute sockets are bound, as
  // both bind to them.
  for (const std::string& address : ns->options_.addresses) {
    if (base::Status held = ip({"-n", ns->name_, "addr", "add", address + "/32", "dev", "lo"});
        !held) {
      return base::Fail(held.error());
    }
  }
  // Written before the first Inside() call, which mounts this file over /etc/resolv.conf.
  if (!ns->options_.resolver.empty()) {
    ns->dir_.WriteFile("resolv.conf", "nameserver " + ns->options_.resolver + "\n");
  }

  // Staying in the foreground makes base::Run last as long as the server, so that cancelling its
  // context can end it. --no-resolv keeps dnsmasq from taking upstream servers from resolv.conf,
  // and --bind-interfaces makes it bind the listed addresses instead of the wildcard, which leaves
  // port 53 on the mute ones free.
  std::vector<std::string> argv{"ip",          "netns",      "exec",
                                ns->name_,     "dnsmasq",    "--keep-in-foreground",
                                "--no-resolv", "--no-hosts", "--bind-interfaces",
                                "--pid-file=", "--user=root"};
  for (const std::string& at : ns->options_.listen) argv.push_back("--listen-address=" + at);
  argv.insert(argv.end(), ns->options_.records.begin(), ns->options_.records.end());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ns->stop_ = cancel;
  // The context and the arguments are captured by value because the thread outlives this call.
  ns->dnsmasq_ = std::jthread([ctx, argv] { (void)base::Run(ctx, argv); });

  base::Status silenced;
  // A socket stays in the network namespace it was created in, so these remain inside after the
  // thread has ended, for as long as `silent_` holds them.
  base::Status entered = ns->Inside([&] {
    for (const std::string& address : ns->options_.silent) {
      base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in at = dnsAddress(address);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        // Inside() reports only whether the thread got in, so a failed bind travels out through
        // `silenced`.
        silenced = base::Fail(base::Error::FromErrno(errno, "bind", address + ":53"));
        return;
      }
      ns->silent_.push_back(std::move(fd));
    }
  });
  if (!entered) return base::Fail(entered.error());
  if (!silenced) return base::Fail(silenced.error());
  // With no listen address there is nothing to probe.
  if (ns->options_.listen.empty()) return ns;

  auto [wait, done] = base::WithTimeout(base::Context::Background(), 20s);
  auto up = base::PollUntil(wait, base::RealClock(), 20ms, [&]() -> base::Result<bool> {
    bool answered = false;
    // Each probe enters the namespace anew. No reply yet means another try, while failing to enter
    // is passed on as an error.
    if (base::Status in = ns->Inside([&] { answered = answers(ns->options_.listen.front()); });
        !in) {
      return base::Fail(in.error());
    }
    return answered;
  });
  done();
  if (!up) return base::Fail(base::Errorf("dnsmasq in {} did not answer", ns->name_));
  return ns;
}

DnsNamespace::~DnsNamespace() {
  // Cancelling must come before the join, which would otherwise wait on a server that runs until
  // told to stop. The namespace goes last, once its users are gone.
  if (stop_) stop_();
  if (dnsmasq_.joinable()) dnsmasq_.join();
  silent_.clear();
  if (!name_.empty()) (void)ip({"netns", "del", name_});
}

base::Status DnsNamespace::Inside(const std::function<void()>& work) const {
  base::Status entered;
  // The namespaces are entered on this thread alone, so the caller's stays where it was. The join
  // below lets `work` use the caller's locals by reference.
  std::thread t([&] {
    entered = enter(name_);
    if (entered && !options_.resolver.empty()) entered = useResolvConf(dir_.Path("resolv.conf"));
    if (entered) work();
  });
  t.join();
  return entered;
}

}  // namespace pelmor::testing
