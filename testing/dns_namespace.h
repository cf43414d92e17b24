// dnsmasq as the DNS of a network namespace of the test's own: public resolvers' addresses held
// on its loopback (this kernel has no dummy devices), a silent socket on port 53 where a
// resolver must seem dead, and a resolv.conf of its own for the system's resolver. Nothing
// leaves the namespace.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

struct DnsNamespaceOptions {
  std::vector<std::string> addresses;  // IPv4 addresses the namespace's loopback holds
  std::vector<std::string> listen;     // where dnsmasq answers (of `addresses`, or ::1); IPv4 first
  std::vector<std::string> silent;     // where a socket takes queries on port 53 and never answers
  std::vector<std::string> records;    // dnsmasq options: "--address=/home.test/192.168.1.5", ...
  std::string resolver;  // the address resolv.conf names inside; empty keeps the machine's file
};

class DnsNamespace {
 public:
  // False without root, ip or dnsmasq: skip with PELMOR_SKIP_WITHOUT_PEER.
  static bool Available();
  // Makes the namespace and waits (up to 20 s) until dnsmasq answers on its first listen address.
  static base::Result<std::unique_ptr<DnsNamespace>> Start(DnsNamespaceOptions options);
  // Stops dnsmasq and removes the namespace.
  ~DnsNamespace();
  DnsNamespace(const DnsNamespace&) = delete;
  DnsNamespace& operator=(const DnsNamespace&) = delete;

  // Runs `work` on a thread of its own inside the namespace (and, with a resolver, inside a
  // mount namespace whose /etc/resolv.conf names it); threads `work` starts stay inside too.
  // Fails, without running `work`, when the thread cannot enter.
  base::Status Inside(const std::function<void()>& work) const;

 private:
  DnsNamespace() = default;

  TempDir dir_;
  std::string name_;
  DnsNamespaceOptions options_;
  base::CancelFunc stop_;
  std::jthread dnsmasq_;
  std::vector<base::UniqueFd> silent_;
};

}  // namespace pelmor::testing
