// The guest system as the handlers of other areas see it (upgrade, rescue, certificate, running
// system, reboot), for tests: each call is counted and answers as the test sets.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/machine/guest_system.h"

namespace pelmor::testing {

class FakeGuestSystem final : public host::Upgrader,
                              public host::SystemReader,
                              public host::GuestRebooter {
 public:
  host::UpgradeResult ImageUpgrade(const base::Context&,
                                   const install::Manifest& release) override {
    std::lock_guard lock(mu_);
    upgrades_.push_back(release.version);
    return upgrade;
  }
  base::Status RescueGuest(const base::Context& ctx) override {
    ++rescues;
    std::lock_guard lock(mu_);
    rescue_deadline = ctx.Deadline();
    return rescue;
  }
  base::Status WriteCert(const base::Context&, const std::string& cert,
                         const std::string&) override {
    std::lock_guard lock(mu_);
    certs_.push_back(cert);
    return {};
  }
  base::Result<std::string> SystemPath(const base::Context&) override { return system; }
  base::Status RebootGuest(const base::Context&) override {
    ++reboots;
    return reboot;
  }

  std::vector<std::string> Upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  std::vector<std::string> Certs() const {
    std::lock_guard lock(mu_);
    return certs_;
  }

  // Set before use.
  host::UpgradeResult upgrade{};
  base::Status rescue;
  base::Status reboot;
  base::Result<std::string> system = std::string("/nix/store/aaaa-pelmor-system-A");
  std::atomic<int> rescues = 0;
  std::optional<base::SteadyTime> rescue_deadline;  // of the last rescue's context
  std::atomic<int> reboots = 0;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> upgrades_;
  std::vector<std::string> certs_;
};

}  // namespace pelmor::testing
