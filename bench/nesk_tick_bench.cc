// One name-service runner tick with nothing due: a registered name whose address is recorded,
// resolved here and certified. Such a tick must make no network or guest call but the
// deduplicated push (none once pushed) and stay within 0.2 ms of CPU.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "agent/host/flock/nesk_runner.h"
#include "base/crypto/ecdsa_p256.h"
#include "base/crypto/hex.h"
#include "testing/fake_clock.h"
#include "testing/openssl_ca.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// Both counts run on from the settling ticks into the measured ones, so the benchmark subtracts a
// reading taken between the two. They are atomic so that a call from another thread is counted as
// well.
std::atomic<int> network_calls{0};
std::atomic<int> guest_calls{0};

// Answers at once from constants, so a tick never waits for a service. Each method counts itself
// first, Cert included, which then fails: a runner that asks for a certificate shows up in the
// counter and gets none.
class QuietNesk final : public cloud::NeskClient {
 public:
  base::Result<ClaimAnswer> Claim(const base::Context&, const nesk::ClaimRequest&) override {
    ++network_calls;
    return ClaimAnswer{"c", std::nullopt};
  }
  base::Result<nesk::ClaimStatus> ClaimStatus(const base::Context&, std::string_view) override {
    ++network_calls;
    return nesk::ClaimStatus{"registered", ""};
  }
  base::Result<std::string> Cert(const base::Context&, const nesk::CertRequest&) override {
    ++network_calls;
    return base::Fail(base::Error("not asked"));
  }
  base::Status SetA(const base::Context&, const nesk::ARequest&) override {
    ++network_calls;
    return {};
  }
};

// Holds the certificate chain that the benchmark puts in. WriteCert counts the call but drops its
// input, so ReadCert keeps returning that same chain.
class HeldGuest final : public neskGuest {
 public:
  std::string chain;
  // Not counted, as it only answers a constant. True lets the runner consider the dashboard push,
  // which DashboardNesk does count.
  bool SupportsDashboardNesk() override { return true; }
  base::Status DashboardNesk(const base::Context&, const dashboard::Nesk&) override {
    ++guest_calls;
    return {};
  }
  base::Result<std::string> ReadCert(const base::Context&) override {
    ++guest_calls;
    return chain;
  }
  base::Status WriteCert(const base::Context&, std::string_view, std::string_view) override {
    ++guest_calls;
    return {};
  }
};

void BM_NeskTickNothingDue(benchmark::State& state) {
  testing::TempDir dir;
  testing::TempDir ca_dir;
  auto ca = testing::OpensslCa::Create(ca_dir.Path(""));
  if (!ca) {
    state.SkipWithError("openssl is needed");
    return;
  }
  testing::FakeClock clock;
  const std::string name = "oak.names.example";
  auto key = crypto::EcdsaP256Key::Generate();
  HeldGuest guest;
  const base::Time now = clock.Now().ToSysSeconds();
  // Valid from an hour before the fake clock's time to 90 days after it. The clock is never
  // advanced, so the certificate is equally far from its end in every tick.
  guest.chain = *ca->Sign(*key->CreateCsr(name, {name}), {name}, now - std::chrono::hours(1),
                          now + std::chrono::hours(24 * 90));
  // Both files must exist before the runner is built. Its configuration names only assignment.json
  // in the same folder, so the three paths have to stay together.
  dir.WriteFile("state/nesk.json", R"({"email":"a@b.c","registered":true})");
  dir.WriteFile("state/nesk-key", std::string(64, 'a') + "\n");
  Config cfg;
  // Joined with a dot, these two give oak.names.example, the name the certificate was signed for.
  // Change one and name must follow.
  cfg.flock_name = "oak";
  cfg.nesk_domain = "names.example";
  cfg.assignment_cache = dir.Path("state/assignment.json");
  neskDeps deps;
  deps.clock = &clock;
  // Returns the address of vip below without its /24, so the name already resolves to where it
  // should. A different address here would leave the runner with something to do.
  deps.lookup = [](const base::Context&, const std::string&,
                   const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.168.1.5"};
  };
  deps.lan = [](const base::Context&) { return std::string("192.168.1.20/24 via 192.168.1.1"); };
  neskRunner runner(cfg, std::make_shared<QuietNesk>(), deps);
  const VipAnswer vip{"192.168.1.5/24", std::nullopt};
  const base::Context ctx = base::Context::Background();
  // Until the address is recorded, resolved and the certificate read.
  for (int i = 0; i < 2000 && !runner.usableName(); ++i) {
    runner.tick(ctx, &guest, vip, base::Logf::Discard());
    std::this_thread::yield();
  }
  // One more tick after the name became usable, so that work left over from settling falls before
  // the counts are read. The check after it also catches a loop that ran out.
  runner.tick(ctx, &guest, vip, base::Logf::Discard());
  if (!runner.usableName()) {
    state.SkipWithError("the runner did not settle");
    return;
  }
  const int network_before = network_calls;
  const int guest_before = guest_calls;
  for (auto _ : state) runner.tick(ctx, &guest, vip, base::Logf::Discard());
  // Totals over all iterations, not averages per tick: a single stray call in a million ticks
  // still shows as 1.
  state.counters["network_calls"] = network_calls - network_before;
  state.counters["guest_calls"] = guest_calls - guest_before;
}
// Counts the CPU time of the whole process, so work that a tick hands to another thread is
// included.
BENCHMARK(BM_NeskTickNothingDue)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelmor::host

BENCHMARK_MAIN();
