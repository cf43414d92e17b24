// A stand-in for the guest's web programs (the dashboard and the reverse proxy), pushed to the
// guest image as both: it passes the push's test launch unless /run/pelmor/fail-test-launch
// exists, and says READY at once, except a staged copy (a trial) while /run/pelmor/never-ready
// exists, which never does. Then it waits to be stopped.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "shared/sdnotify/sdnotify.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--test-launch") {
      if (::access("/run/pelmor/fail-test-launch", F_OK) == 0) {
        std::fputs("web stand-in: test launch refused\n", stderr);
        return 1;
      }
      std::puts("web stand-in: test launch ok");
      return 0;
    }
  }
  const bool trial = std::string_view(argv[0]).ends_with(".next");
  if (!(trial && ::access("/run/pelmor/never-ready", F_OK) == 0)) {
    (void)pelmor::sdnotify::Notify("READY=1");
  }
  while (true) ::pause();
}
