/*
 * Estimates how much of an image download has arrived by adding two partial counts: the layers the
 * store has finished since the pull began, and the bytes still sitting in the pull units'
 * temporary folders. The pull record supplies the total and the start time, and the sum is capped
 * at that total. Nothing is kept between calls, so each one reads the files afresh.
 */
#include "dashboard/pull_progress.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/read_file.h"
#include "base/tree_size.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {
namespace {

// One entry of the layer store's index; its other keys are ignored.
struct Layer {
  int64_t compressed_size = 0;
  base::Time created = base::kZeroTime;
};
PELMOR_JSON_FIELDS(Layer, (compressed_size, "compressed-size", base::kOmitEmpty),
                   (created, "created", base::kOmitEmpty));

}  // namespace

int64_t PullPaths::FinishedSince(base::Time since) const {
  base::Result<std::string> text = base::ReadFile(layers);
  if (!text) return 0;
  base::Result<std::vector<Layer>> index = base::DecodeJson<std::vector<Layer>>(*text);
  if (!index) return 0;
  int64_t total = 0;
  for (const Layer& layer : *index) {
    // The index does not say which pull brought a layer, so other images' layers from the same
    // period count too.
    if (layer.created >= since) total += layer.compressed_size;
  }
  return total;
}

int64_t PullPaths::InFlight(std::string_view app) const {
  namespace fs = std::filesystem;
  // The hyphen after the app's name keeps `photos` from matching the folders of `photos2`.
  const std::string pattern = "systemd-private-*-pelmor-" + std::string(app) + "-*-image.service-*";
  int64_t total = 0;
  std::error_code ec;
  // A missing folder or a failed step ends the walk, and what was counted so far stands.
  for (fs::directory_iterator it(tmp, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    total += static_cast<int64_t>(base::TreeSize(it->path()));
  }
  return total;
}

std::string Gb(int64_t bytes) {
  const double b = static_cast<double>(bytes);
  // The unit is chosen before rounding, so 999,999,999 bytes print as "1000 MB", not "1.00 GB".
  if (bytes > 999'999'999) return fmt::format("{:.2f} GB", b / 1e9);
  if (bytes < 1'000'000) return fmt::format("{:.0f} kB", b / 1e3);
  return fmt::format("{:.0f} MB", b / 1e6);
}

std::optional<ProgressView> PullProgress(const PullPaths& paths, std::string_view app) {
  base::Result<std::string> text =
      base::ReadFile(paths.records + "/pull-" + std::string(app) + ".json");
  if (!text) return std::nullopt;
  base::Result<Pull> pull = base::DecodeJson<Pull>(*text);
  // A positive size is needed for the division below.
  if (!pull || pull->size <= 0) return std::nullopt;
  const int64_t done =
      std::min(pull->size, paths.FinishedSince(pull->started) + paths.InFlight(app));
  // Division rounds down: 989 of 1000 bytes give 98, and 990 give 99, which already counts as
  // received.
  const int64_t share = done * 100 / pull->size;
  ProgressView view;
  view.done = done;
  view.total = pull->size;
  view.percent = std::min<int64_t>(share, 99);
  view.done_gb = Gb(done);
  view.total_gb = Gb(pull->size);
  view.received = share >= 99;
  return view;
}

}  // namespace pelmor::dashboard
