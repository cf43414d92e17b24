// pelmor-dashboard: the household's web interface inside the guest, on a loopback address behind
// the reverse proxy.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/test_launch.h"
#include "dashboard/app.h"
#include "dashboard/home_assistant.h"
#include "dashboard/hops.h"
#include "dashboard/page_set.h"
#include "dashboard/router.h"
#include "dashboard/scripts.h"
#include "dashboard/serial_port.h"
#include "dashboard/static_files.h"
#include "shared/nesk/nesk.h"
#include "shared/sdnotify/sdnotify.h"

namespace pelmor::dashboard {
namespace {

// Filled by the flag set through pointers, so it has to outlive parsing; Main declares it before
// the set.
struct Flags {
  std::string listen, routes, handoff, state, hass_token, admin_port, layers, pull_tmp, gate_key,
      hass_owner;
  bool test_launch = false;
};

void Define(base::FlagSet& set, Flags& f) {
  set.StringVar(&f.listen, "listen", "127.0.0.1:8087",
                "listen address (loopback: the reverse proxy forwards to it)");
  set.StringVar(&f.routes, "routes", "/run/pelmor/routes.json",
                "the routing table written by the guest's converge");
  set.StringVar(&f.handoff, "handoff", "/run/pelmor/dashboard/handoff.json",
                "the one-time code the host handed over");
  set.StringVar(&f.state, "state", "/var/lib/pelmor/dashboard",
                "device registry + the user's record (on the volume)");
  set.StringVar(&f.hass_token, "hass-token", "/run/pelmor/home-assistant/token",
                "the control channel's Home Assistant token");
  set.StringVar(&f.admin_port, "admin-port", "/dev/virtio-ports/pelmor.admin",
                "the guest end of the host's admin port (an app install rides it)");
  set.StringVar(&f.layers, "layers", "/var/lib/containers/storage/overlay-layers/layers.json",
                "podman's layer store, for pull progress");
  set.StringVar(&f.pull_tmp, "pull-tmp", "/var/tmp",
                "where the pull units' PrivateTmp roots live, for pull progress");
  set.StringVar(&f.gate_key, "gate-key", "/run/pelmor/gate/peer.key",
                "the key that only the reverse proxy reads and sends with its gate questions");
  set.StringVar(&f.hass_owner, "hass-owner", "/run/pelmor/gate/home-assistant.owner",
                "where Home Assistant's first user is recorded, for the reverse proxy, which keeps "
                "its onboarding closed until then");
  set.BoolVar(&f.test_launch, "test-launch", false,
              "the push protocol's cheap self-test: exec, parse, bind-and-release a loopback "
              "port, exit 0");
}

// Runs in a fixed order: parse templates, read flags, fill the App, write the gate key, start the
// Home Assistant watch, then bind and serve. Every return after the self-test is 1, even when
// Serve ends without an error, so a supervisor sees any end of serving as a failure.
int Main(const std::vector<std::string>& args) {
  const base::Logf log = base::StderrLogf();
  // The header and the page set come first: a template that does not parse stops the program
  // in both modes, before the flags are read.
  const std::string csp = ContentSecurityPolicy();
  const std::span<const TemplateFile> files = TemplateFiles();
  // Owns the page set for the whole run. The App gets only a raw pointer to it, so this must be
  // declared before the App and stay in place.
  base::Result<std::unique_ptr<PageSet>> pages = PageSet::Parse(files.data(), files.size());
  if (!pages) {
    log("dashboard: {}", pages.error().message());
    return 1;
  }

  Flags f;
  base::FlagSet set("pelmor-dashboard", base::ErrorHandling::kExitOnError);
  Define(set, f);
  (void)set.Parse(args);

  // Leaves before the gate key is written and the admin port is set up. Further down, a self-test
  // beside a running dashboard would replace the key that one is using.
  if (f.test_launch) return base::TestLaunchListening("dashboard", log);

  sdnotify::Adopt();
  App app;
  app.routes_path = f.routes;
  app.handoff_path = f.handoff;
  app.state_path = f.state;
  app.token_path = f.hass_token;
  app.now = [] { return base::RealClock().Now(); };
  app.log = log;
  app.csp = csp;
  app.pages = pages->get();
  app.domain = std::string(nesk::kDefaultDomain);
  SerialPort port(f.admin_port);
  app.port = &port;
  // A fresh key at every start: an app on the guest's loopback that learns a hop code still
  // cannot redeem it, since it cannot read this file.
  base::Result<std::string> gate_key = WriteGateKey(f.gate_key);
  // Without a written key the program stops here, before it listens, so it does not serve with a
  // key the proxy cannot read.
  if (!gate_key) {
    log("dashboard: write the gate key: {}", gate_key.error().message());
    return 1;
  }
  // Memory and file hold the same key from here on; one read before this start no longer matches.
  app.gate_key = *gate_key;
  app.hass_owner_path = f.hass_owner;
  // Home Assistant makes an owner of whoever asks first, however it came to be installed.
  app.tasks.Go([&app](std::stop_token stop) {
    // The task is told to stop through a stop token, but the watch listens to a context. The
    // callback below joins the two: a stop request cancels the context, which is how the watch
    // learns that it should end.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    WatchHomeAssistant(app, ctx);
    cancel();
  });

  log("dashboard: serving {}; routes from {}, state at {}", f.listen, f.routes, f.state);
  http::ServerOptions options;
  // A client that connects and then sends its headers too slowly is cut off after ten seconds
  // instead of holding the connection open.
  options.read_header_timeout = std::chrono::seconds(10);
  // The handler keeps a reference to the App, so the server is declared after it and destroyed
  // first.
  http::Server server([&app](http::Request& request) { return ServeHTTP(app, request); }, options);
  // Binding is separate from serving so that READY=1 goes out only once the address is held. A
  // port already in use is therefore reported as a failed start, not as a service that was ready
  // and then died.
  if (base::Result<std::string> bound = server.ListenTCP(f.listen); !bound) {
    log("dashboard: listen {}: {}", f.listen, bound.error().message());
    return 1;
  }
  (void)sdnotify::Notify("READY=1");
  // Blocks for the life of the program: the background context is never cancelled, so only the
  // server itself can end this call.
  base::Status served = server.Serve(base::Context::Background());
  log("dashboard: {}", served ? std::string("http: Server closed") : served.error().message());
  return 1;
}

}  // namespace
}  // namespace pelmor::dashboard

int main(int argc, char** argv) {
  // The program's own name is dropped, so the flag set sees only the arguments.
  return pelmor::dashboard::Main(std::vector<std::string>(argv + 1, argv + argc));
}
