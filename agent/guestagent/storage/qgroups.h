// The data volume's quota groups as `btrfs qgroup show -pr --raw` lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

struct Qgroup {
  int64_t referenced = 0;            // bytes
  int64_t limit = -1;                // maximum referenced bytes; -1 for none
  std::vector<std::string> parents;  // group ids
  std::string row;                   // id, referenced, exclusive and parents as printed
};

// Quota groups by id as printed ("1/1900390301583", "0/256"); a fresh value on every read.
class QgroupTree {
 public:
  std::unordered_map<std::string, Qgroup> groups;

  // Every group's row, in ascending byte order.
  std::vector<std::string> rows() const;
  // The referenced bytes of the groups without a parent: each charged byte counted once, at the
  // top of its chain.
  int64_t charged() const;
  // Whether the tree has `parent` and `group` lists it among its parents.
  bool holds(std::string_view parent, std::string_view group) const;
};

// Never fails: the header, the rule and lines too short to be a group are skipped; a later line
// of the same id replaces an earlier one.
QgroupTree parseQgroups(std::string_view output);

// Reads the tree of /var/lib/pelmor; fails with "btrfs qgroup show: %w: %s".
base::Result<QgroupTree> readQgroups(const base::Context& ctx, Executor& executor);

}  // namespace pelmor::guestagent::internal
