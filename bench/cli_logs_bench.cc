// `pelmor logs -grep x` over full logs (two 16 MiB generations of the agent's and of QEMU's log,
// a 16 MiB console capture) beside `grep -F x` over the same five files, in the same run: wall
// time and peak memory of each, both measured by /usr/bin/time, both outputs read and dropped.
//
//   pelmor_cli_logs_bench PELMOR_AGENT [FOLDER] [ROUNDS]
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace {

constexpr size_t kGeneration = size_t{16} << 20;

// Log lines of the agent's shape: a time stamp, an area and words; some words hold an x.
std::string logText(uint32_t seed) {
  static const std::vector<std::string> words = {
      "lease",   "renewed", "guest",   "observe", "tick",  "healthy", "exit",  "status",
      "qmp",     "network", "address", "bridge",  "ready", "backup",  "next",  "snapshot",
      "restic",  "0x1f",    "members", "volume",  "disk",  "clock",   "alert", "resolved",
      "control", "channel", "frame",   "reply",   "app",   "mealie",  "pod",   "started"};
  std::mt19937 rng(seed);
  std::string text;
  text.reserve(kGeneration + 256);
  while (text.size() < kGeneration) {
    text += fmt::format("2026/12/27 05:{:02}:{:02} ", rng() % 60, rng() % 60);
    const int n = 6 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      text += words[rng() % words.size()];
      text += i + 1 == n ? '\n' : ' ';
    }
  }
  text.resize(text.rfind('\n', kGeneration) + 1);
  return text;
}

struct measured {
  double seconds = 0;
  int64_t peak_kib = 0;
};

measured timed(const std::vector<std::string>& argv, const std::string& data_dir,
               const std::string& report) {
  std::vector<std::string> full = {"/usr/bin/time", "-o", report, "-f", "%e %M"};
  full.insert(full.end(), argv.begin(), argv.end());
  pelmor::base::RunOptions options;
  options.output = pelmor::base::OutputMode::kSeparate;
  options.output_cap = 1;  // read and dropped, as a terminal would take it
  options.env = {{"PELMOR_DATA_DIR", data_dir}};
  pelmor::base::RunResult result =
      pelmor::base::Run(pelmor::base::Context::Background(), full, options);
  // grep exits 1 when nothing matched; both match here, so any failure is real.
  if (!result.ok()) fmt::print(stderr, "{}: {}\n", argv[0], result.status.error().message());
  std::string text = pelmor::base::ReadFile(report).value_or("0 0");
  std::vector<std::string> parts = pelmor::base::Split(pelmor::base::TrimSpace(text), " ");
  measured m;
  m.seconds = std::stod(parts.at(0));
  m.peak_kib = std::stoll(parts.at(1));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} PELMOR_AGENT [FOLDER] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string agent = argv[1];
  const std::string folder = argc > 2 ? argv[2] : "/var/tmp/pelmor-cli-logs-bench";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string log = folder + "/log";
  std::filesystem::create_directories(log);
  const std::vector<std::string> files = {log + "/pelmor-agent.log.1", log + "/pelmor-agent.log",
                                          log + "/pelmor-guest.log.1", log + "/pelmor-guest.log",
                                          log + "/guest-console.log"};
  uintmax_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string text = logText(static_cast<uint32_t>(i + 1));
    std::FILE* f = std::fopen(files[i].c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    total += text.size();
  }
  std::vector<std::string> grep = {"grep", "-F", "x"};
  grep.insert(grep.end(), files.begin(), files.end());
  const std::vector<std::string> pelmor = {agent, "logs", "-grep", "x"};
  const std::string report = folder + "/time.out";
  std::vector<double> ours, theirs;
  int64_t our_peak = 0, their_peak = 0;
  // Warm the page cache for both, then alternate them.
  (void)timed(grep, folder, report);
  for (int i = 0; i < rounds; ++i) {
    measured g = timed(grep, folder, report);
    measured p = timed(pelmor, folder, report);
    theirs.push_back(g.seconds);
    ours.push_back(p.seconds);
    their_peak = std::max(their_peak, g.peak_kib);
    our_peak = std::max(our_peak, p.peak_kib);
    fmt::print("round {}: grep -F {:.2f} s {} KiB, pelmor logs -grep {:.2f} s {} KiB\n", i + 1,
               g.seconds, g.peak_kib, p.seconds, p.peak_kib);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double median_ours = ours[ours.size() / 2], median_theirs = theirs[theirs.size() / 2];
  const double size_kib = static_cast<double>(total) / 1024;
  fmt::print(
      "five files, {:.1f} MiB: median pelmor logs -grep x {:.2f} s, grep -F x {:.2f} s: {:.2f}x "
      "(at most 1.5x); peak memory {} KiB = {:.2f}x the files (at most 3x), grep's {} KiB\n",
      size_kib / 1024, median_ours, median_theirs,
      median_theirs > 0 ? median_ours / median_theirs : 0.0, our_peak,
      static_cast<double>(our_peak) / size_kib, their_peak);
  std::filesystem::remove_all(folder);
  return 0;
}
