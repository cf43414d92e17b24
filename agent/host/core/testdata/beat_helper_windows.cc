// The other process of the beat event's tests, built beside their binary:
//   signal NAME       opens the event NAME and sets it
//   wait NAME MS      opens the event NAME and waits up to MS for it to be set: 0 when it was,
//                     1 when it was not
// A failure to open exits 2 with the error on standard error.
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/core/named_beat_event.h"
#include "base/program_args.h"

namespace pelmor::host {
namespace {

int run(const std::vector<std::string>& args) {
  if (args.size() < 3) return 100;
  base::Result<std::unique_ptr<BeatEvent>> event = OpenNamedBeatEvent(args[2]);
  if (!event) {
    std::cerr << event.error().message();
    return 2;
  }
  if (args[1] == "signal") {
    base::Status s = (*event)->Signal();
    if (!s) std::cerr << s.error().message();
    return s ? 0 : 1;
  }
  if (args[1] == "wait" && args.size() > 3) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(args[3].c_str()));
    while (std::chrono::steady_clock::now() < deadline) {
      base::Result<bool> set = (*event)->TryWait();
      if (set && *set) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 1;
  }
  return 100;
}

}  // namespace
}  // namespace pelmor::host

int main(int argc, char** argv) {
  return pelmor::host::run(pelmor::base::ProgramArguments(argc, argv));
}
