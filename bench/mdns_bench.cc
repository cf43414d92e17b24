// The mDNS publisher's pass when nothing changed: three small file reads, one stat of the routes
// file, a comparison of worlds, and no report written (checked by the "rewrites" counter, which
// counts passes after which a report file is a new inode).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "reverse-proxy/mdns_publisher.h"
#include "testing/temp_dir.h"

namespace pelmor::reverseproxy {
namespace {

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void BM_UnchangedPass(benchmark::State& state) {
  testing::TempDir dir;
  MdnsFiles files{dir.Path("mdns.env"), dir.Path("vip.live"), dir.Path("vip.env"),
                  dir.Path("mdns.published"), dir.Path("mdns.other")};
  dir.WriteFile("mdns.env", "FLOCK_NAME=home\n");
  dir.WriteFile("vip.live", "VIP_ADDR=192.168.1.50/24\n");
  dir.WriteFile("vip.env", "VIP_ADDR=192.168.1.50/24\n");
  std::string apps;
  for (int i = 0; i < state.range(0); ++i) {
    apps += fmt::format(
        R"({}{{"name":"app{}","hosts":["pelmor-home-app{}.local","pelmor-app{}.local"],)"
        R"("address":"10.88.0.{}","announce":[{{"name":"App {}","type":"_http._tcp","port":80}}]}})",
        i == 0 ? "" : ",", i, i, i, i + 2, i);
  }
  dir.WriteFile("routes.json", R"({"apps":[)" + apps + "]}");
  RouteReloader routes(dir.Path("routes.json"), base::Logf::Discard());
  // An interface that does not exist: the responder opens its sockets and sends nowhere.
  MdnsResponder responder(
      {"pelmor-none0"},
      [](const base::Context&, const auto&, const auto&) { return std::string(); },
      base::Logf::Discard());
  MdnsReports reports(files);
  if (!mdnsPass(responder, routes, files, reports)) state.SkipWithError("first pass failed");
  const ino_t before = inode(files.published);
  for (auto _ : state) {
    base::Status ok = mdnsPass(responder, routes, files, reports);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["rewrites"] = inode(files.published) == before ? 0 : 1;
  state.counters["names"] = static_cast<double>(responder.published().size());
}
BENCHMARK(BM_UnchangedPass)->Arg(1)->Arg(20);

}  // namespace
}  // namespace pelmor::reverseproxy

BENCHMARK_MAIN();
