#include <unistd.h>

#include "agent/host/install/desktop.h"
#include "base/executable.h"

namespace pelmor::host {
namespace {

class linuxElevation final : public Elevation {
 public:
  bool Elevated() override { return ::geteuid() == 0; }
  base::Result<std::string> OwnPath() override { return base::Executable(); }
  base::Result<int> RunElevated(const std::string&, const std::string&) override {
    return base::Fail(base::Error("this machine has no administrator prompt"));
  }
};

}  // namespace

std::unique_ptr<Elevation> ThisMachineElevation() { return std::make_unique<linuxElevation>(); }

}  // namespace pelmor::host
