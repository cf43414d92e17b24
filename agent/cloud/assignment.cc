/*
 * Settles which tenant and role the node boots with, trying the controller, then the cache file,
 * then a default. A successful registration refreshes the cache, which is what a later boot
 * without the controller falls back on. Errors on the way are logged and lead to the next source.
 */
#include "agent/cloud/assignment.h"

#include <chrono>

#include "base/json.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::cloud {
namespace {

// Bounds the registration for whichever client is passed in; the HTTP client sets an equal bound
// around its own exchange.
constexpr base::Duration kRegisterTimeout = std::chrono::seconds(5);

}  // namespace

base::Result<std::pair<api::Assignment, bool>> LoadAssignment(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    // A node that has never registered has no file, which is told apart from one that cannot be
    // read.
    if (text.error().IsNotExist()) return std::pair{api::Assignment{}, false};
    return base::Fail(text.error());
  }
  base::Result<api::Assignment> parsed = base::DecodeJson<api::Assignment>(*text);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "assignment cache {}", path));
  return std::pair{*parsed, true};
}

base::Status SaveAssignment(const std::string& path, const api::Assignment& assignment) {
  base::Result<std::string> json = base::EncodeJson(assignment);
  if (!json) return base::Fail(json.error());
  return atomicfile::Write(path, *json, 0644, 0755);
}

api::Assignment Resolve(const base::Context& ctx, CloudClient* client,
                        const std::string& cache_path, const base::Logf& logf,
                        const api::NodeInfo& info) {
  if (client != nullptr) {
    auto [bounded, cancel] = base::WithTimeout(ctx, kRegisterTimeout);
    base::Result<api::Assignment> got = client->Register(bounded, info);
    cancel();
    if (got) {
      if (!cache_path.empty()) {
        // A failed save does not spoil the fresh answer; a later boot from the cache would find
        // the older record or none.
        if (base::Status saved = SaveAssignment(cache_path, *got); !saved) {
          logf("assignment cache write failed: {}", saved.error());
        }
      }
      logf("registered with cloud: tenant={} role={}", got->tenant, got->role);
      return *got;
    }
    // A refusal lands here as well as a network failure, since the HTTP client reports any status
    // but 200 as an error.
    logf("cloud register failed ({}); cold-booting identity from cache", got.error());
  }
  if (!cache_path.empty()) {
    base::Result<std::pair<api::Assignment, bool>> cached = LoadAssignment(cache_path);
    if (!cached) {
      logf("assignment cache read failed: {}", cached.error());
    } else if (cached->second) {
      // The recorded role is used here, even where `info.role` differs.
      logf("cold-booted identity from cache: tenant={} role={}", cached->first.tenant,
           cached->first.role);
      return cached->first;
    }
  }
  // Also reached after a failed registration or an unreadable cache, each logged above.
  logf("no cloud, no cache: booting with unresolved tenant (role={})", info.role);
  return api::Assignment{"", info.role};
}

}  // namespace pelmor::cloud
