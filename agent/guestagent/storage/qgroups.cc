/*
 * Turns the text of `btrfs qgroup show` into a map of quota groups and answers questions about it.
 * readQgroups runs the command and hands its output to parseQgroups, which cuts it into views and
 * copies only what a group keeps, so the tree does not depend on the output's lifetime.
 */
#include "agent/guestagent/storage/qgroups.h"

#include <algorithm>

#include "agent/guestagent/core/paths.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

std::vector<std::string> QgroupTree::rows() const {
  std::vector<std::string> rows;
  for (const auto& [id, group] : groups) rows.push_back(group.row);
  // The map's iteration order is unspecified; sorting makes the rows of two reads comparable.
  std::sort(rows.begin(), rows.end());
  return rows;
}

int64_t QgroupTree::charged() const {
  int64_t sum = 0;
  for (const auto& [id, group] : groups) {
    // A group with a parent is left out because the parent's figure includes it: children of 53248
    // and 16384 appear again in a parent's 69632.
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

namespace {

// The first `wanted` runs of non-white-space of `line` (fewer when it has fewer), without copies:
// a large volume lists thousands of groups.
size_t leadingFields(std::string_view line, std::string_view* fields, size_t wanted) {
  size_t count = 0;
  size_t at = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (count < wanted) {
    while (at < line.size() && space(line[at])) ++at;
    if (at == line.size()) break;
    size_t end = at;
    while (end < line.size() && !space(line[end])) ++end;
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  return count;
}

}  // namespace

QgroupTree parseQgroups(std::string_view output) {
  QgroupTree tree;
  // One more than the newlines, for a last line without one.
  tree.groups.reserve(static_cast<size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  while (!output.empty()) {
    const size_t newline = output.find('\n');
    const std::string_view line = output.substr(0, newline);
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    // Id, referenced, exclusive, maximum referenced, parents; the Path column after them may
    // itself hold blanks and is never read.
    std::string_view f[5];
    // The count is tested first, so f[0] is known to hold a character when its first one is looked
    // at. The digit test drops the header and the rule.
    if (leadingFields(line, f, 5) < 5 || f[0][0] < '0' || f[0][0] > '9') continue;
    Qgroup group;
    group.referenced = base::ParseInt64(f[1]).value_or(0);
    // "none" keeps the default of -1, but a number that can't be parsed becomes a limit of 0.
    if (f[3] != "none") group.limit = base::ParseInt64(f[3]).value_or(0);
    if (f[4] != "-") {
      // "1/5,1/6" gives "1/5", then "1/6"; without a comma the whole rest is the last parent.
      for (std::string_view rest = f[4];;) {
        const size_t comma = rest.find(',');
        group.parents.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    group.row.reserve(f[0].size() + f[1].size() + f[2].size() + f[4].size() + 3);
    // The limit, f[3], is left out, so a changed limit alone does not change the row.
    for (std::string_view column : {f[0], f[1], f[2], f[4]}) {
      if (!group.row.empty()) group.row += ' ';
      group.row += column;
    }
    tree.groups.insert_or_assign(std::string(f[0]), std::move(group));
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
