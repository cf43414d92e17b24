/*
 * Runs `btrfs qgroup show` on the data volume and turns its table into a map from group id to
 * usage, limit, parents and a printable row. readQgroups does the run and hands the text to
 * parseQgroups; the tree's methods then answer from that map and run nothing more.
 */
#include "agent/guestagent/qgroups.h"

#include <algorithm>

#include "agent/guestagent/paths.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

std::vector<std::string> QgroupTree::rows() const {
  std::vector<std::string> rows;
  for (const auto& [id, group] : groups) rows.push_back(group.row);
  // Sorted as text, so "0/1000" comes before "0/256".
  std::sort(rows.begin(), rows.end());
  return rows;
}

int64_t QgroupTree::charged() const {
  int64_t sum = 0;
  for (const auto& [id, group] : groups) {
    // A parent's figure already includes its children's, so only groups without a parent count:
    // 1/9 at 300 over 0/256 at 100 adds 300, not 400.
    if (group.parents.empty()) sum += group.referenced;
  }
  return sum;
}

bool QgroupTree::holds(std::string_view parent, std::string_view group) const {
  if (groups.find(std::string(parent)) == groups.end()) return false;
  auto it = groups.find(std::string(group));
  if (it == groups.end()) return false;
  const std::vector<std::string>& parents = it->second.parents;
  return std::find(parents.begin(), parents.end(), parent) != parents.end();
}

QgroupTree parseQgroups(std::string_view output) {
  QgroupTree tree;
  for (const std::string& line : base::Split(output, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    // The header and the dashed rule start with no digit and drop out here. Five fields are needed
    // because the parent column, fields[4], is read below.
    if (fields.size() < 5 || fields[0][0] < '0' || fields[0][0] > '9') continue;
    Qgroup group;
    group.referenced = base::ParseInt64(fields[1]).value_or(0);
    if (fields[3] != "none") group.limit = base::ParseInt64(fields[3]).value_or(0);
    if (fields[4] != "-") group.parents = base::Split(fields[4], ",");
    // The row leaves out the limit: "0/256 100 100 none 1/9 app" becomes "0/256 100 100 1/9".
    group.row = base::Join({fields[0], fields[1], fields[2], fields[4]}, " ");
    tree.groups[fields[0]] = std::move(group);
  }
  return tree;
}

base::Result<QgroupTree> readQgroups(const base::Context& ctx, Executor& executor) {
  base::RunResult shown =
      executor.Run(ctx, "btrfs", {"qgroup", "show", "-pr", "--raw", kDataVolume});
  if (!shown.ok()) {
    return base::Fail(base::ErrorWithOutput("btrfs qgroup show", shown.status.error(), shown.output,
                                            base::BlankOutput::kKeep));
  }
  return parseQgroups(shown.output);
}

}  // namespace pelmor::guestagent::internal
