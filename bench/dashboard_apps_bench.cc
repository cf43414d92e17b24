// The dashboard's app pages and its admin-port client: a directive's round trip over a socket
// pair to an echo peer (1 and 64 callers, p50 and p99), the home page with 20 apps, the apps
// fragment while one app downloads (a 500-layer index, 5,000 files in flight) with the longest
// wait for the server's lock beside it, and the history card of 300 points.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <thread>

#include "base/json.h"
#include "base/line_reader.h"
#include "base/unique_fd.h"
#include "dashboard/history.h"
#include "dashboard/serial_port.h"
#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps fractions, since the target duration counts in double: 1,500 ns becomes 1.5, where an
// integer microsecond count would cut it to 1.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Answers every directive line with "done" for its id, as fast as it reads them.
void echo(std::shared_ptr<base::Connection> host) {
  base::LineReader lines(*host, 64 << 10, 1 << 20);
  const base::Context bg = base::Context::Background();
  // Ends when Next returns an error instead of a line, so closing the connection is what lets this
  // thread finish and be joined. The shared pointer taken by value keeps the connection alive for
  // as long as the loop reads from it.
  for (base::Result<std::string> line = lines.Next(bg); line; line = lines.Next(bg)) {
    if (line->empty()) continue;
    base::Result<api::Directive> d = base::DecodeJson<api::Directive>(*line);
    if (!d) continue;
    // The newline ends the reply, as the protocol is one JSON value per line. The directive's own
    // id goes back with it, which lets concurrent callers tell their answers apart. A failed write
    // ends the peer.
    if (!host->WriteAll(bg, *base::EncodeJson(api::Done(d->id)) + "\n")) return;
  }
}

void BM_SubmitRoundTrip(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  constexpr int kPerCaller = 2000;
  // Both live outside the open callback because it captures them by reference and the code after
  // the loop still needs them: host to close the peer's end, peer to join it.
  std::shared_ptr<base::Connection> host;
  std::thread peer;
  SerialPort::Options options;
  options.open = [&]() -> base::Result<base::Connection> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "socketpair"));
    }
    // The connection is stored before the thread starts, since the thread takes its own shared
    // copy. One end of the pair goes to the echo peer and the other is returned to the port, so a
    // directive crosses a real socket without a guest.
    host = std::make_shared<base::Connection>(base::UniqueFd(fds[0]), "host");
    peer = std::thread(echo, host);
    return base::Connection(base::UniqueFd(fds[1]), "port");
  };
  std::vector<double> latencies;
  {
    // The inner scope fixes the teardown order: the host end is closed first, then the port is
    // destroyed, and only then is the peer joined. Joining while the connection was still open
    // would wait for a read that has no reason to end.
    SerialPort port(options);
    for (auto _ : state) {
      // One vector per caller, all created before the first thread starts, so the threads append
      // without a lock. The outer vector must not be resized while they run.
      std::vector<std::vector<double>> each(callers);
      std::vector<std::thread> threads;
      for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
          for (int i = 0; i < kPerCaller; ++i) {
            const auto start = Clock::now();
            base::Result<api::DirectiveOutcome> o =
                port.Submit(base::Context::Background(), {"", "app-usage", "photos"});
            // The sample is stored before the outcome is looked at, so a failed submit still
            // counts once and then ends its caller. A "submits" counter below callers times 2,000
            // therefore shows that some caller gave up early.
            each[c].push_back(micros(Clock::now() - start));
            if (!o) return;
          }
        });
      }
      for (std::thread& t : threads) t.join();
      for (auto& e : each) latencies.insert(latencies.end(), e.begin(), e.end());
    }
    if (host) host->Close();
  }
  if (peer.joinable()) peer.join();
  std::sort(latencies.begin(), latencies.end());
  // With no samples the indexes below would read past the end of an empty vector.
  if (latencies.empty()) return;
  // Picks by rank from the sorted samples, without interpolation. One caller gives 2,000 samples,
  // so p50 is index 1,000 and p99 index 1,980; 64 callers give 128,000, so they are 64,000 and
  // 126,720.
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["submits"] = static_cast<double>(latencies.size());
}
// One iteration is already 2,000 submits per caller. Fixing the count keeps the library from
// repeating the whole batch to fill its minimum time.
BENCHMARK(BM_SubmitRoundTrip)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

CatalogApp entry(int i) {
  CatalogApp a;
  a.name = fmt::format("app{:02d}", i);
  a.title = fmt::format("App {}", i);
  a.functionality = "Does one thing well";
  a.description = "A longer description of what the app does for this home.";
  a.icon = "https://example.org/icon.png";
  a.homepage = "https://example.org/";
  a.available = true;
  a.version = "1.0";
  a.running = "1.0";
  return a;
}

// With all_installed false, app00 is listed in the catalog but left out of the installed set,
// which leaves it free to play the app being downloaded. The other 19 are installed either way.
void twentyApps(test::TestDashboard& d, bool all_installed) {
  std::vector<CatalogApp> apps;
  std::vector<std::string> installed;
  for (int i = 0; i < 20; ++i) {
    apps.push_back(entry(i));
    if (all_installed || i > 0) installed.push_back(apps.back().name);
  }
  d.Listed(apps);
  d.Installed(installed);
}

void BM_HomePage20Apps(benchmark::State& state) {
  test::TestDashboard d;
  twentyApps(d, true);
  // Signing in happens once, ahead of the loop, so the timing covers page requests alone.
  const std::string cookie = d.SignIn();
  for (auto _ : state) {
    http::Response r = d.Get("/", cookie);
    if (r.status != 200) state.SkipWithError("not signed in");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_HomePage20Apps)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_AppsRunningWhileOneDownloads(benchmark::State& state) {
  test::TestDashboard d;
  twentyApps(d, false);  // app00 installs
  const std::string cookie = d.SignIn();
  std::filesystem::create_directories(d.dir.Path("records"));
  d.dir.WriteFile("records/pull-app00.json", R"({"app":"app00","size":900000000,"installedSize":0,)"
                                             R"("started":"2026-03-09T11:00:00Z"})");
  std::string layers = "[";
  for (int i = 0; i < 500; ++i) {
    // Ids are the index padded to 64 hex digits, so they are all distinct. Odd layers are dated
    // 12:00 and even ones 10:00, which puts 250 on each side of the 11:00 start in the pull record
    // above.
    layers +=
        fmt::format(R"({}{{"id":"{:064x}","compressed-size":{},"created":"2026-03-09T{}:00:00Z"}})",
                    i ? "," : "", i, 100000 + i, i % 2 ? "12" : "10");
  }
  d.dir.WriteFile("layers.json", layers + "]");
  // The tree below holds 50 folders of 100 files with 1,000 bytes each: 5,000 files and 5,000,000
  // bytes for a request to meet.
  const std::string unit = "tmp/systemd-private-1a2b-pelmor-app00-0-image.service-Qw12/tmp";
  for (int dir = 0; dir < 50; ++dir) {
    std::filesystem::create_directories(d.dir.Path(fmt::format("{}/{}", unit, dir)));
    for (int f = 0; f < 100; ++f) {
      d.dir.WriteFile(fmt::format("{}/{}/{}", unit, dir, f), std::string(1000, 'x'));
    }
  }
  Install record;
  record.started = d.now;
  {
    // The scope releases the lock before the requests start; holding it on would block the
    // contender for the whole run.
    std::lock_guard lock(d.app.mu);
    d.app.installs["app00"] = record;
  }
  // Beside the requests, another task takes the server's lock as a sign-in would: the longest
  // it waits bounds how long a request holds it.
  std::atomic<bool> stop = false;
  // Only the contender writes this, so its separate compare and store cannot lose a larger value.
  // It is read after the join.
  std::atomic<int64_t> longest_ns = 0;
  std::thread contender([&] {
    while (!stop) {
      // The clock starts before the lock is asked for, and the lock is dropped at once, so the
      // figure is waiting time plus the small cost of a free lock.
      const auto start = Clock::now();
      { std::lock_guard lock(d.app.mu); }
      const int64_t waited = (Clock::now() - start).count();
      if (waited > longest_ns) longest_ns = waited;
      std::this_thread::yield();
    }
  });
  for (auto _ : state) {
    http::Response r = d.Get("/f/apps-running", cookie);
    if (r.status != 200) state.SkipWithError("not in motion");
    benchmark::DoNotOptimize(r.body);
  }
  // The contender loops until it sees this flag, so the flag must be set before the join. The
  // counter then turns nanoseconds into microseconds: 2,500,000 becomes 2,500.
  stop = true;
  contender.join();
  state.counters["longest_lock_wait_us"] = static_cast<double>(longest_ns) / 1000;
}
BENCHMARK(BM_AppsRunningWhileOneDownloads)->Unit(benchmark::kMillisecond);

void BM_HistoryCard300Points(benchmark::State& state) {
  test::TestDashboard d;
  d.Installed({"photos"});
  std::vector<manifest::SnapshotEntry> entries;
  const base::Time start = test::At("2026-01-01T00:00:00Z");
  for (int i = 0; i < 300; ++i) {
    manifest::SnapshotEntry e;
    // Entries are six hours apart, so the last, at i = 299, falls 1,794 hours after the first.
    // Every third one, 100 in all, is an update backup and the other 200 are starts.
    const base::Time at = start + std::chrono::hours(6 * i);
    e.member = manifest::SnapshotMember("photos", i % 3 ? "start" : "app-update-before", at);
    e.meta.app = "photos";
    e.meta.trigger = i % 3 ? "start" : "app-update-before";
    e.meta.consistency = "quiesced";
    e.meta.event = manifest::Event{at, {{"update", fmt::format("Updated to 1.{}", i)}}};
    entries.push_back(std::move(e));
  }
  const std::string detail = *base::EncodeJson(entries);
  // The entries are encoded once and the lambda keeps its own copy of the text, so building them
  // is not timed. Only the directive's id differs between answers.
  d.port.SetAnswer([detail](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id, detail));
  });
  for (auto _ : state) {
    // Each pass times both halves, asking the port for the history and rendering the card. The row
    // count check catches a history that was cut short and would look fast.
    HistoryView view = History(d.app, base::Context::Background(), "photos");
    if (view.rows.size() != 300) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(d.app.pages->Execute("history-card", HistoryData(view)));
  }
}
BENCHMARK(BM_HistoryCard300Points)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmor::dashboard

BENCHMARK_MAIN();
