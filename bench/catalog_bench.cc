// The catalog's hot paths: parsing a full index, fetching it from a local nginx beside one curl
// run for the same two files, and the observe loop's catalog tick.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agent/host/apps/catalog.h"
#include "agent/host/apps/catalog_push.h"
#include "agent/selfupdate/keyring.h"
#include "base/base64.h"
#include "base/crypto/ed25519.h"
#include "base/process.h"
#include "shared/catalog/catalog.h"
#include "shared/manifest/index.h"
#include "testing/nginx.h"
#include "testing/temp_dir.h"

namespace pelmor {
namespace {

// An icon of exactly the largest decoded size, markup the checks must read to the end.
std::string maximalIcon(int seed) {
  std::string svg = fmt::format("<svg id=\"i{}\">", seed);
  const std::string tail = "</svg>";
  while (svg.size() + tail.size() + 20 <= manifest::kMaxIconSize) {
    svg += "<path d=\"M0 0L9 9\"/>";
  }
  svg.append(manifest::kMaxIconSize - svg.size() - tail.size(), ' ');
  svg += tail;
  return "data:image/svg+xml;base64," + base::kBase64Std.Encode(svg);
}

manifest::App app(int i) {
  manifest::App a;
  a.name = fmt::format("app{}", i);
  a.available = true;
  a.version = "1.0.0";
  a.identity = "sha256:" + std::string(64, 'a');
  a.title = fmt::format("App {}", i);
  a.functionality = "does several useful things";
  a.description = "A longer description of what this app does for the household.";
  a.icon = maximalIcon(i);
  a.homepage = "https://example.org/app";
  return a;
}

// As many apps with maximal icons as fit, the last description padded to exactly the limit.
std::string fullIndex() {
  manifest::Index index;
  for (int i = 0; base::EncodeJson(index)->size() <= manifest::kMaxIndexSize; ++i) {
    index.apps.push_back(app(i));
  }
  index.apps.pop_back();
  size_t size = base::EncodeJson(index)->size();
  index.apps.back().description.append(manifest::kMaxIndexSize - size, 'd');
  return *base::EncodeJson(index);
}

void BM_ParseIndexOfMaximalIcons(benchmark::State& state) {
  const std::string text = fullIndex();
  if (text.size() != manifest::kMaxIndexSize || !manifest::ParseIndex(text)) {
    state.SkipWithError("the index is not full and valid");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(manifest::ParseIndex(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["apps"] = static_cast<double>(manifest::ParseIndex(text)->apps.size());
}
BENCHMARK(BM_ParseIndexOfMaximalIcons)->Unit(benchmark::kMillisecond);

// FetchIndex and curl fetch the same index and signature from one nginx, taking turns, so that
// both see the same machine; the counter is FetchIndex's time over curl's. Argument 1 gives
// FetchIndex a fresh client (a new TLS session) every time, as curl has; 0 keeps one client.
void BM_FetchIndexBesideCurl(benchmark::State& state) {
  testing::TempDir tree;
  const std::string index = fullIndex();
  auto key = crypto::Ed25519PrivateKey::Generate();
  tree.WriteFile("index.json", index);
  tree.WriteFile("index.json.sig", key->Sign(index));
  auto nginx = testing::Nginx::Start(tree.path());
  if (!nginx) {
    state.SkipWithError(nginx.error().message().c_str());
    return;
  }
  auto ring = selfupdate::NewKeyring({key->PublicKey().Pem()});
  http::ClientOptions options;
  options.ca_file = (*nginx)->CaFile();
  catalog::Catalog cat{
      (*nginx)->Url("/index.json"),
      catalog::KeyringVerifier(std::make_shared<const selfupdate::Keyring>(std::move(*ring))),
      std::make_shared<http::Client>(options)};
  const base::Context ctx = base::Context::Background();
  const std::vector<std::string> curl = {
      "curl",      "-sS",   "--fail", "--cacert",  (*nginx)->CaFile(), "-o",
      "/dev/null", cat.url, "-o",     "/dev/null", cat.url + ".sig"};
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (state.range(0) == 1) cat.client = std::make_shared<http::Client>(options);
    auto got = cat.FetchIndex(ctx);
    auto t1 = Clock::now();
    base::RunResult r = base::Run(ctx, curl);
    auto t2 = Clock::now();
    if (!got || !r.ok()) {
      state.SkipWithError(got ? r.output.c_str() : got.error().message().c_str());
      return;
    }
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["fetch_ms"] = ms(ours);
  state.counters["curl_ms"] = ms(theirs);
  state.counters["ratio"] = ms(ours) / ms(theirs);
}
BENCHMARK(BM_FetchIndexBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(30)->Arg(0)->Arg(1);

// One observe tick with 20 installed apps in the cache, a full index and nothing changed: notices,
// the view, its encoding and the comparison. CPU time.
void BM_PushCatalogViewTick(benchmark::State& state) {
  testing::TempDir dir;
  const std::string text = fullIndex();
  auto parsed = manifest::ParseIndex(text);
  if (!parsed) {
    state.SkipWithError(parsed.error().message().c_str());
    return;
  }
  host::catalogState s;
  s.dir = dir.path();
  s.loaded = true;
  s.c = host::catalogCache{base::OffsetTime{std::chrono::system_clock::now(), 0},
                           base::RawJson{text}};
  s.idx = *parsed;
  s.wishes = {"app1", "app2"};
  host::Config cfg;
  cfg.catalog = &s;
  // The listed apps first, some of them with an update, then apps the catalog no longer lists.
  for (int i = 0; i < 20; ++i) {
    host::AppSpec spec;
    spec.name = fmt::format("app{}", i);
    spec.manifest = i % 3 == 0 ? "sha256:old" : "sha256:" + std::string(64, 'a');
    spec.version = "1.0.0";
    cfg.apps.push_back(spec);
  }
  int sends = 0;
  host::DashboardCatalogOp op = [&](const base::Context&, const auto&) -> base::Status {
    ++sends;
    return {};
  };
  std::string last;
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) host::pushCatalogView(cfg, ctx, op, nullptr, last, base::Logf());
  state.counters["sends"] = sends;
  state.counters["apps"] = static_cast<double>(parsed->apps.size());
}
BENCHMARK(BM_PushCatalogViewTick)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
