/*
 * Chooses what an app needs beyond its units by comparing the manifest's name, and wraps the guest
 * agent's executor in the form each adapter expects. Prepare passes most known apps straight to
 * one adapter; Home Assistant goes through several steps in a fixed order, and the first failure
 * ends them. Announce only computes a value, while HealthOverride asks the Home Assistant adapter
 * and turns its verdict into a word.
 */
#include "agent/guestagent/apps/app_adapter.h"

#include "agent/apps/apps.h"
#include "agent/files/prepare.h"
#include "agent/guestagent/apps/adapter_executor.h"
#include "agent/guestagent/apps/hass_executor.h"
#include "agent/hass/client.h"
#include "agent/hass/prepare.h"
#include "agent/mealie/prepare.h"
#include "agent/mosquitto/credentials.h"
#include "agent/mosquitto/prepare.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "shared/routes/hostname.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr char kHomeAssistant[] = "home-assistant";
// Written as hex, so the token file holds 64 characters.
constexpr size_t kInboundTokenBytes = 32;

bool hasPrimary(const manifest::Manifest& m) {
  for (const manifest::Container& c : m.containers) {
    if (c.primary) return true;
  }
  return false;
}

}  // namespace

// Each call replaces the token with a new one, so an earlier value is no longer in the file after
// the next preparation.
base::Status mintInboundToken(const base::Context& ctx, Executor& executor,
                              const std::string& app) {
  const apps::GuestFolders folders = apps::GuestFolders::FromEnvironment();
  const std::string dir = apps::AppDir(folders, app);
  // The folder is narrowed before the token goes in, and the token is created 0600: at no
  // moment can another account read it.
  RunCheckedFunc run = MakeRunChecked(ctx, executor);
  if (base::Status made = run("mkdir", {"-p", dir}); !made) return made;
  // Needed as well as mkdir, which leaves the mode of a folder that already exists as it was.
  if (base::Status narrowed = run("chmod", {"700", dir}); !narrowed) return narrowed;
  base::Result<std::string> random = crypto::RandomBytes(kInboundTokenBytes);
  // Without random bytes nothing is written, and a token from an earlier run stays in place.
  if (!random) return base::Fail(random.error());
  return executor.ReplaceFile(dir + "/inbound.token", crypto::HexEncode(*random), 0600);
}

base::Status Prepare(const base::Context& ctx, Executor& executor, const manifest::Manifest& m) {
  AdapterExecutor adapter_executor(executor);
  if (m.name == kBrokerApp) return ::pelmor::mosquitto::Prepare(ctx, adapter_executor, m);
  if (m.name == "mealie") return ::pelmor::mealie::Prepare(ctx, adapter_executor, m);
  if (m.name == "files") return ::pelmor::files::Prepare(ctx, adapter_executor, m);
  if (m.name != kHomeAssistant) return {};
  // Without a primary container only the token is skipped; the preparation and the broker
  // credential still follow.
  if (hasPrimary(m)) {
    if (base::Status minted = mintInboundToken(ctx, executor, m.name); !minted) {
      return base::Fail(base::Wrapf(minted.error(), "apps: mint {}'s inbound token", m.name));
    }
  }
  HassExecutor hass_executor(executor);
  if (base::Status prepared = ::pelmor::hass::Prepare(ctx, hass_executor, kBrokerPort, m);
      !prepared) {
    return prepared;
  }
  // Into the folder Home Assistant's preparation narrowed: its broker step signs in with it.
  return ::pelmor::mosquitto::ShareHomeAssistantCredential(ctx, adapter_executor);
}

std::vector<routes::Announcement> Announce(std::string_view flock, const manifest::Manifest& m) {
  if (m.name != kBrokerApp || flock.empty()) return {};
  std::string instance = routes::HostName(flock, m.name);
  // Cuts six characters off the end without looking at them, so it relies on HostName ending in
  // ".local": "den.local" becomes "den".
  instance.resize(instance.size() - std::string_view(".local").size());
  return {{.name = instance, .type = "_mqtt._tcp", .port = kBrokerPort}};
}

std::optional<std::string> HealthOverride(const base::Context& ctx, Executor& executor,
                                          std::int64_t port, const manifest::Manifest& m) {
  if (m.name != kHomeAssistant) return std::nullopt;
  HassExecutor hass_executor(executor);
  switch (::pelmor::hass::Health(ctx, hass_executor, port)) {
    case ::pelmor::hass::kVerdictHealthy:
      return "healthy";
    case ::pelmor::hass::kVerdictStarting:
      return "starting";
    case ::pelmor::hass::kVerdictUnhealthy:
      return "unhealthy";
    // A verdict not listed here would also leave the switch and come out as the empty word.
    case ::pelmor::hass::kVerdictUnknown:
      break;
  }
  return "";
}

}  // namespace pelmor::guestagent::internal
