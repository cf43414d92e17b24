#include "agent/host/core/acts.h"

#include <algorithm>
#include <array>

namespace pelmor::host {
namespace {

constexpr std::array<std::string_view, 17> kOffLoopActs = {
    "app-install",    "app-prewarm",    "app-restore",   "app-cache-empty",
    "app-uninstall",  "backup-restore", "backup-folder", "handover",
    "sync",           "pair",           "unpair",        "update-vm",
    "upgrade-system", "config-set",     "cert",          "agent-update",
    "rescue",
};
constexpr std::array<std::string_view, 10> kOffLoopPulls = {
    "doctor",    "dashboard",   "debug-arm",  "debug-disarm", "app-members",
    "app-usage", "backup-list", "backup-now", "nesk-claim",   "nesk-recheck",
};
// vip-lease is an internal act, never a directive, but it relaunches all the same.
constexpr std::array<std::string_view, 7> kRelaunchers = {
    "pair", "unpair", "update-vm", "upgrade-system", "config-set", "rescue", "vip-lease",
};
// "dashboard" mints a household sign-in code whose outcome a report would carry to the
// controller, so only this machine may ask for one.
constexpr std::array<std::string_view, 18> kLocalOnly = {
    "app-cache-empty", "app-uninstall", "backup-restore", "backup-folder", "config-set",
    "doctor",          "debug-arm",     "debug-disarm",   "app-usage",     "backup-list",
    "backup-now",      "nesk-claim",    "nesk-recheck",   "status",        "stop",
    "alert-dismiss",   "wish",          "dashboard",
};
constexpr std::array<std::string_view, 3> kUpdateKinds = {"agent-update", "update-vm",
                                                          "upgrade-system"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view kind) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

}  // namespace

std::string_view originText(Origin o) { return o == Origin::kLocal ? "local" : "cloud"; }

bool isOffLoopAct(std::string_view kind) { return in(kOffLoopActs, kind); }
bool isOffLoopPull(std::string_view kind) { return in(kOffLoopPulls, kind); }
bool isRelauncher(std::string_view kind) { return in(kRelaunchers, kind); }
bool isLocalOnly(std::string_view kind) { return in(kLocalOnly, kind); }
bool isUpdateKind(std::string_view kind) { return in(kUpdateKinds, kind); }

}  // namespace pelmor::host
