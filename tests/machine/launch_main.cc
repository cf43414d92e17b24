// Launches the machine test's guest as its own agent process would, and exits: the test then
// adopts the running guest as a restarted agent does. A program of its own, started through
// base::Run, because the test's threads (the deadline timer's among them) do not survive fork.
//
//   pelmor_machine_launch UNITS_ROOT DIR
//     Launches MachineSpec(DIR) as a unit under UNITS_ROOT within 2 minutes; on failure prints
//     the error and exits 1.

#include <fmt/format.h>

#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "base/context.h"
#include "tests/machine/machine_spec.h"

int main(int argc, char** argv) {
  using namespace pelmor;
  if (argc != 3) {
    fmt::print(stderr, "usage: {} UNITS_ROOT DIR\n", argv[0]);
    return 2;
  }
  platform::CgroupUnitRunner runner(argv[1]);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  auto guest = platform::Launch(ctx, runner, platform::MachineSpec(argv[2]));
  cancel();
  if (!guest) {
    fmt::print("{}\n", guest.error().message());
    return 1;
  }
  return 0;
}
