/*
 * Starts dnsmasq as a daemon inside the LAN's namespace and keeps its lease, pid and log files in
 * a temporary folder. The constructor returns once the launching command has ended, then learns
 * the daemon's pid from its file; Stop() signals that pid, and the destructor calls Stop().
 */
#include <signal.h>

#include <fstream>

#include "base/process.h"
#include "base/read_file.h"
#include "testing/dnsmasq.h"

namespace pelmor::testing {

Dnsmasq::Dnsmasq(const std::string& lan, const std::vector<std::string>& extra) {
  // --port=0 turns the DNS side off, leaving DHCP alone.
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   lan,
                                   "dnsmasq",
                                   "--interface=lan0",
                                   "--bind-interfaces",
                                   "--port=0",
                                   "--no-resolv",
                                   "--dhcp-range=198.18.1.10,198.18.1.250,255.254.0.0,1h",
                                   "--dhcp-leasefile=" + dir_.Path("leases"),
                                   "--pid-file=" + dir_.Path("dnsmasq.pid"),
                                   "--log-dhcp",
                                   "--log-facility=" + dir_.Path("dnsmasq.log")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  base::Result<std::string> out = base::RunChecked(base::Context::Background(), argv);
  if (!out) {
    made_ = base::Fail(out.error());
    return;
  }
  // dnsmasq puts itself in the background, so its pid comes from the file. "ip netns exec" makes
  // no pid namespace, so the number is valid here too.
  std::ifstream in(dir_.Path("dnsmasq.pid"));
  in >> pid_;
}

Dnsmasq::~Dnsmasq() { Stop(); }

void Dnsmasq::Stop() {
  // A pid of 0 would signal the test's own process group. It is 0 after a failed start and after
  // the first Stop(), which makes a second call harmless.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  pid_ = 0;
}

std::string Dnsmasq::Log() const {
  // An unreadable log reads as empty.
  return base::ReadFile(dir_.Path("dnsmasq.log")).value_or(std::string());
}

}  // namespace pelmor::testing
