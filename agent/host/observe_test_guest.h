// For the observe loop's tests and benchmark: a guest in the same process that answers the
// loop's status and resource questions at once, from fields the caller sets.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestfirmware/conn.h"
#include "agent/host/alerts/alert_store.h"
#include "agent/host/core/acts.h"
#include "agent/host/guest/resources.h"
#include "agent/host/status.h"

namespace pelmor::host {

class FakeObservedGuest : public GuestReader,
                          public StatusReader,
                          public ResourcesReader,
                          public AlertsGuest {
 public:
  // A lone node that is quorate and not primary.
  static guestagent::Cluster quorate() {
    guestagent::Cluster c;
    c.quorate = true;
    return c;
  }

  base::Result<guestagent::Cluster> Cluster(const base::Context&, const std::string&) override {
    if (on_cluster) on_cluster();
    if (down) return base::Fail(base::Wrapf(guestfirmware::kErrChannelDown, "drbd.status"));
    return cluster;
  }
  base::Result<bool> AppActive(const base::Context&, const std::string&) override {
    ++active_asks;
    return true;
  }
  base::Result<bool> AppHealth(const base::Context&, const std::string&) override { return true; }
  base::Result<std::string> AppHealthOf(const base::Context&, const std::string&) override {
    return "healthy";
  }
  base::Result<std::string> MDNSPublished(const base::Context&) override { return "home.local"; }
  base::Result<std::string> MDNSOther(const base::Context&) override { return ""; }
  base::Result<std::string> VIP(const base::Context&, const std::string&) override { return vip; }
  std::string Bundle() override { return bundle; }
  base::Status Resources(const base::Context&, const std::map<std::string, std::string>&,
                         std::string_view, bool, telemetry::NodeResources& out) override {
    ++readings;
    std::lock_guard lock(mu);
    out = reading;
    return {};
  }

  base::Status DashboardAlerts(const base::Context&, const std::vector<notify::Record>&) override {
    ++alert_pushes;
    if (alerts_fail) return base::Fail(base::Error("the guest's dashboard is away"));
    return {};
  }
  bool SupportsDashboardAlerts() override { return true; }

  // Set before the loop starts, except where noted.
  guestagent::Cluster cluster = quorate();
  std::string vip;
  std::string bundle;
  std::function<void()> on_cluster;  // runs inside the tick, on the loop's thread
  std::atomic<bool> down = false;    // the control channel is down (may change at any time)
  std::mutex mu;
  telemetry::NodeResources reading;  // under mu once the loop runs
  std::atomic<int> readings = 0;
  std::atomic<int> alert_pushes = 0;
  std::atomic<bool> alerts_fail = false;  // the alert copies fail (may change at any time)
  std::atomic<int> active_asks = 0;
};

}  // namespace pelmor::host
