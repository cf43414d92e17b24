#include "agent/guestagent/apps/app_records.h"

namespace pelmor::guestagent::internal {

namespace {

// The listed names that end in `suffix`, in the listing's (sorted) order. The listing leaves
// out hidden names, the temporaries of durable writes among them.
std::vector<std::string> namesEndingIn(Executor& executor, std::string_view suffix) {
  std::vector<std::string> names;
  auto listed = executor.ListDir(kAppsDir);
  if (!listed) return names;
  for (const std::string& name : *listed) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.push_back(name);
  }
  return names;
}

}  // namespace

std::string appRecord(std::string_view app, std::string_view suffix) {
  std::string path(kAppsDir);
  path += '/';
  path += app;
  path += suffix;
  return path;
}

std::vector<std::string> manifestNames(Executor& executor) {
  return namesEndingIn(executor, kAcceptedSuffix);
}

std::vector<std::string> stagedNames(Executor& executor) {
  std::vector<std::string> names = namesEndingIn(executor, kStagedSuffix);
  for (std::string& name : names) name.resize(name.size() - kStagedSuffix.size());
  return names;
}

base::Status writeDurably(Executor& executor, const RunCheckedFunc& run, const std::string& path,
                          std::string_view text) {
  if (auto written = executor.ReplaceFile(path, text, 0644); !written) return written;
  return run("sync", {"-f", kAppsDir});
}

}  // namespace pelmor::guestagent::internal
