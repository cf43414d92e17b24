// DNS lookups of the remote-access name on c-ares: at a given server on port 53, or at the
// system's resolvers, bounded by the caller's context.
#include <ares.h>

#include <algorithm>
#include <mutex>

#include "agent/host/flock/nesk_runner.h"
#include "base/inet.h"

namespace pelmor::host {
namespace {

// Shared by neskLookup's loop, which waits for done, and the callback that fills it in.
struct answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// c-ares calls this from within its own functions on the looping thread, so no lock is needed.
// done is set before the early return so that a failed lookup ends the loop too.
void onHost(void* arg, int status, int, hostent* host) {
  auto* a = static_cast<answer*>(arg);
  a->done = true;
  a->status = status;
  if (status != ARES_SUCCESS || host == nullptr || host->h_addrtype != AF_INET) return;
  for (char** p = host->h_addr_list; *p != nullptr; ++p) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, *p, text, sizeof text) != nullptr) a->addrs.emplace_back(text);
  }
}

// One library initialisation for the process.
int libraryReady() {
  // A function-local static is initialised once even when several lookups start together; later
  // calls reuse the first status.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

}  // namespace

base::Result<std::vector<std::string>> neskLookup(const base::Context& ctx,
                                                  const std::string& server,
                                                  const std::string& name) {
  if (int s = libraryReady(); s != ARES_SUCCESS) {
    return base::Fail(base::Errorf("lookup {}: {}", name, ares_strerror(s)));
  }
  ares_options options{};
  int mask = 0;
  // "b" leaves out the hosts file. With no server the mask stays 0 and the system's own
  // configuration applies.
  std::string lookups = "b";  // DNS only: a server was named
  if (!server.empty()) {
    options.lookups = lookups.data();
    mask |= ARES_OPT_LOOKUPS;
  }
  ares_channel channel = nullptr;
  if (int s = ares_init_options(&channel, &options, mask); s != ARES_SUCCESS) {
    return base::Fail(base::Errorf("lookup {}: {}", name, ares_strerror(s)));
  }
  struct Destroy {
    ares_channel c;
    ~Destroy() { ares_destroy(c); }
  } destroy{channel};
  if (!server.empty()) {
    const std::string at =
        server.find(':') != std::string::npos ? "[" + server + "]:53" : server + ":53";
    if (int s = ares_set_servers_ports_csv(channel, at.c_str()); s != ARES_SUCCESS) {
      return base::Fail(base::Errorf("lookup {} on {}: {}", name, at, ares_strerror(s)));
    }
  }
  answer a;
  // The final dot makes the name absolute, so no search domain from the system's configuration is
  // appended to it.
  const std::string absolute = name.ends_with('.') ? name : name + ".";
  ares_gethostbyname(channel, absolute.c_str(), AF_INET, onHost, &a);
  while (!a.done) {
    if (ctx.Done()) {
      // Cancelling runs onHost with ARES_ECANCELLED, which sets done; that is why the check after
      // the loop looks at the status as well.
      ares_cancel(channel);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({socks[i], events, 0});
    }
    timeval tv{0, 100000};
    // Yields the sooner of the library's next deadline and 100 ms. A deadline 2 s away still waits
    // 100 ms, so a cancelled context is noticed quickly, and one already due waits 1 ms.
    timeval* wait = ares_timeout(channel, &tv, &tv);
    const int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    int n = base::PollSockets(fds.data(), fds.size(), std::clamp(ms, 1, 100));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      // No socket is ready, but the library must still run to handle its timeouts and resend
      // queries.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      // Errors and hang-ups are passed on as readable, so that the library reads the socket and
      // finds the failure itself.
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (!a.done || a.status == ARES_ECANCELLED || a.status == ARES_EDESTRUCTION) {
    return base::Fail(
        base::Errorf("lookup {}: {}", name,
                     ctx.Done() ? ctx.Err().error().message() : std::string("i/o timeout")));
  }
  // A name that does not exist and a name without an IPv4 address both mean there is no such
  // name to reach.
  if (a.status == ARES_ENOTFOUND || a.status == ARES_ENODATA) {
    // Wrapping kErrNoSuchName lets neskCheck tell a missing name, which it reports as "blocked",
    // from a lookup that merely failed.
    return base::Fail(base::Error::Wrapping(
        "lookup " + name + (server.empty() ? "" : " on " + server) + ": no such host",
        {base::Error(kErrNoSuchName)}));
  }
  if (a.status != ARES_SUCCESS) {
    return base::Fail(base::Errorf("lookup {}{}: {}", name, server.empty() ? "" : " on " + server,
                                   ares_strerror(a.status)));
  }
  return a.addrs;
}

}  // namespace pelmor::host
