// A scripted guest for the readiness manager's tests (header only: tests include it).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/guest/control.h"

namespace pelmor::guest::testing {

// Answers as its members say; records the questions. Thread-safe.
class FakeControl : public Control {
 public:
  // A device missing from vips is an error, while one mapped to an empty string succeeds with no
  // address; tests can set up either.
  base::Result<std::string> VIP(const base::Context&, std::string_view dev) override {
    std::lock_guard lock(mutex);
    auto it = vips.find(std::string(dev));
    if (it == vips.end()) return base::Fail(base::Error("no such device"));
    return it->second;
  }
  base::Result<bool> AppHealth(const base::Context&, std::string_view url) override {
    std::lock_guard lock(mutex);
    health_urls.emplace_back(url);
    // With health unset this is an error rather than false, which is what sends the manager on to
    // its host probe; the URL is recorded either way.
    if (!health) return base::Fail(base::Error("unknown verb \"app.health\""));
    return *health;
  }
  base::Result<guestagent::Cluster> Cluster(const base::Context&,
                                            std::string_view resource) override {
    std::lock_guard lock(mutex);
    // Recorded before the failures are counted, so resources.size() is the number of reads
    // including failed ones.
    resources.emplace_back(resource);
    // The countdown goes before the cluster's own value: with 3, reads one to three fail and the
    // fourth answers if cluster is set.
    if (cluster_failures > 0) {
      --cluster_failures;
      return base::Fail(base::Error("guestfirmware: control channel down"));
    }
    if (!cluster) return base::Fail(base::Error("guestfirmware: control channel down"));
    return *cluster;
  }
  base::Status ReactorPause(const base::Context& ctx, std::string_view snippet) override {
    return Reactor(ctx, "pause", snippet);
  }
  base::Status ReactorResume(const base::Context& ctx, std::string_view snippet) override {
    return Reactor(ctx, "resume", snippet);
  }
  base::Result<std::string> SystemPath(const base::Context&) override { return system_path; }
  base::Status WriteCert(const base::Context&, std::string_view cert,
                         std::string_view key) override {
    std::lock_guard lock(mutex);
    certs.emplace_back(std::string(cert) + "|" + std::string(key));
    return {};
  }

  struct ReactorCall {
    std::string what;
    std::string snippet;
    bool done_at_start = false;  // the context had already ended when the call came
    std::optional<base::SteadyTime> deadline;
  };

  std::mutex mutex;
  std::map<std::string, std::string> vips;
  std::optional<bool> health;  // none: the guest cannot check
  std::optional<guestagent::Cluster> cluster;
  int cluster_failures = 0;  // this many reads fail before `cluster` answers
  std::string system_path = "/dev/vda2";
  bool reactor_blocks = false;  // the reactor calls wait for their context to end
  std::vector<std::string> health_urls, resources, certs;
  std::vector<ReactorCall> reactor_calls;

 private:
  base::Status Reactor(const base::Context& ctx, std::string what, std::string_view snippet) {
    bool blocks = false;
    {
      // The lock ends with this block: waiting below while holding it would stall the other calls
      // that lock the mutex until the context ends.
      std::lock_guard lock(mutex);
      reactor_calls.push_back({std::move(what), std::string(snippet), ctx.Done(), ctx.Deadline()});
      blocks = reactor_blocks;
    }
    if (!blocks) return {};
    // A context that does not end makes this wait last for good, so a blocking call needs a
    // deadline or a cancel.
    ctx.Wait();
    return ctx.Err();
  }
};

}  // namespace pelmor::guest::testing
