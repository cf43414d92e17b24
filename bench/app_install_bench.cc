// The host's CPU for one app install (first install of a one-container app: every guest step
// from the kept-copy check to the commit) against a scripted guest on the real control channel
// that answers at once. Reports the calling thread's CPU time per install.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/host/apps/app_install.h"
#include "agent/host/core/config.h"
#include "agent/host/guest/guest_client.h"
#include "base/json.h"
#include "shared/manifest/manifest.h"
#include "testing/guestagent/client/scripted_guest.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

using testing::GuestAnswer;

std::string manifestText() {
  manifest::Manifest m;
  m.name = "notes";
  m.version = "1";
  manifest::Container c;
  c.name = "web";
  c.image = "registry.local/notes@sha256:" + std::string(64, 'a');
  c.mounts = {{"data", "store", "/data"}};
  c.primary = true;
  c.port = 8080;
  c.health_path = "/health";
  m.containers = {c};
  return base::EncodeJson(m).value();
}

void BM_AppInstall(benchmark::State& state) {
  testing::ScriptedGuest guest(
      {"app.installed", "app.converge", "data.member", "data.members", "app.uninstall"});
  guest.On("drbd.status", GuestAnswer::Ok(R"({"primary":true,"quorate":true})"));
  guest.On("app.installed", GuestAnswer::Ok(R"("")"));
  guest.On("data.members", GuestAnswer::Ok("[]"));
  guest.On("reactor.active", GuestAnswer::Ok("true"));
  guest.On("app.converge", GuestAnswer::Ok("[]"));
  guest.On("app.health.state", GuestAnswer::Ok(R"("healthy")"));
  guest.On("app.home-assistant.nudge", GuestAnswer::Ok("false"));
  std::shared_ptr<host::GuestReader> slot = std::make_shared<host::GuestClient>(guest.Connect());
  testing::TempDir dir;
  host::Config cfg;
  cfg.app_cache = dir.Path("apps");
  cfg.resource.name = "r0";
  cfg.memory_mb = 4096;
  const std::string text = manifestText();
  cfg.manifest_source = [&text](const base::Context&,
                                std::string_view) -> base::Result<std::string> { return text; };
  for (auto _ : state) {
    api::DirectiveOutcome o = host::applyAppInstall(cfg, base::Context::Background(), slot, nullptr,
                                                    base::Logf(), {"b", "app-install", "notes"});
    if (o.state != api::kStateDone) state.SkipWithError(o.detail.c_str());
    guest.ClearCalls();
  }
}
BENCHMARK(BM_AppInstall)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
