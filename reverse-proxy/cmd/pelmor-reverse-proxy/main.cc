// pelmor-reverse-proxy: the guest's front door on the household's service address. Plain HTTP on
// one listener and TLS on the other; each request goes to the app that claims its host name, the
// rest to the household dashboard.
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/stop_signals.h"
#include "base/task_group.h"
#include "base/test_launch.h"
#include "reverse-proxy/cert_reloader.h"
#include "reverse-proxy/forward_trust.h"
#include "reverse-proxy/gate.h"
#include "reverse-proxy/mdns_ask.h"
#include "reverse-proxy/mdns_publisher.h"
#include "reverse-proxy/proxy_server.h"
#include "reverse-proxy/route_reloader.h"
#include "reverse-proxy/router.h"
#include "shared/nesk/nesk.h"
#include "shared/sdnotify/sdnotify.h"

namespace pelmor::reverseproxy {
namespace {

struct Flags {
  std::string http, listen, routes, cert, key, fallback, gate_key, hass_owner;
  bool test_launch = false;
};

// Binds each field by its address, so `f` has to stay in place until Parse has run. The string
// defaults live here: a Flags that never went through Define holds empty strings.
void Define(base::FlagSet& set, Flags& f) {
  set.StringVar(&f.http, "http", ":80", "plain-HTTP listen address (on the VIP)");
  set.StringVar(&f.listen, "listen", ":443", "TLS listen address (on the VIP)");
  set.StringVar(&f.routes, "routes", "/run/pelmor/routes.json",
                "the routing table written by the guest's converge");
  set.StringVar(&f.cert, "cert", "/var/lib/pelmor/tls/fullchain.pem",
                "certificate chain PEM (on the DRBD volume)");
  set.StringVar(&f.key, "key", "/var/lib/pelmor/tls/key.pem",
                "private key PEM (on the DRBD volume)");
  set.StringVar(&f.fallback, "fallback", "",
                "where a name this node does not route is forwarded: the household dashboard "
                "(empty answers 503)");
  set.StringVar(&f.gate_key, "gate-key", kDefaultPeerKey,
                "the key the dashboard writes for this proxy alone; sent with every gate question");
  set.StringVar(&f.hass_owner, "hass-owner", kDefaultHassOwner,
                "the dashboard's record that Home Assistant has its first user; until it exists, "
                "Home Assistant's onboarding is not forwarded");
  set.BoolVar(&f.test_launch, "test-launch", false,
              "the push protocol's cheap self-test: exec, parse, bind-and-release a loopback "
              "port, exit 0");
}

// SIGHUP is taken by one task. The kernel keeps at most one pending SIGHUP, so a signal that
// arrives while one waits is dropped, as a channel with room for one.
void WatchHangups(std::stop_token stop, const std::function<void()>& on_hangup) {
  // sigtimedwait collects a pending signal, so SIGHUP has to be blocked in every thread; in one
  // that left it unblocked, the default action would end the process instead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  // The wait lasts at most 0.2 s, so a stop request is seen soon even when no signal comes. A
  // timeout returns -1, which is not SIGHUP, and the loop goes round again.
  const timespec poll_every{0, 200'000'000};
  while (!stop.stop_requested()) {
    if (sigtimedwait(&set, nullptr, &poll_every) == SIGHUP) on_hangup();
  }
}

int Main(const std::vector<std::string>& args) {
  const base::Logf log = base::StderrLogf();
  // 1. Before any thread exists, so that only the watcher takes SIGHUP.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  // Threads inherit the mask of the thread that starts them, so blocking here covers the tasks
  // started below.
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  base::BlockStopSignals();  // taken by the mDNS publisher's goodbye

  // 2.
  Flags f;
  base::FlagSet set("pelmor-reverse-proxy", base::ErrorHandling::kExitOnError);
  Define(set, f);
  (void)set.Parse(args);

  // 3.
  if (f.test_launch) return base::TestLaunchListening("reverse-proxy", log);
  sdnotify::Adopt();

  // 4.
  std::optional<http::Url> fallback;
  // An empty flag leaves `fallback` unset. A URL that does not parse ends the program, unlike a
  // missing certificate or routing table below, which is only logged.
  if (!f.fallback.empty()) {
    auto parsed = http::ParseUrl(f.fallback);
    if (!parsed) {
      log("reverse-proxy: -fallback {}: {}", base::Quote(f.fallback), parsed.error().message());
      return 1;
    }
    fallback = *parsed;
  }

  // 5.
  CertReloader certs(f.cert, f.key, log);
  // The result is used only for the log line: a failed first load leaves `certs` without a pair,
  // and the TLS server, which gets a pointer to it, is started all the same.
  if (auto loaded = certs.load(); !loaded) {
    log("reverse-proxy: no cert yet ({}); listening, will serve once it appears",
        loaded.error().message());
  }
  // 6.
  RouteReloader routes(f.routes, log);
  if (auto loaded = routes.load(); !loaded) {
    log("reverse-proxy: no routing table yet ({}); forwarding to the dashboard until one appears",
        loaded.error().message());
  }

  // 7, 8.
  GateSettings gate_settings;
  gate_settings.dashboard = fallback;
  // Asked anew at each call, so the gate can see a certificate that appears after the start. The
  // reference needs `certs` to outlive the gate, which the order of declaration gives.
  gate_settings.certified = [&certs] { return certs.held(); };
  gate_settings.now = [] { return base::RealClock().Now(); };
  gate_settings.domain = std::string(nesk::kDefaultDomain);
  gate_settings.peer_key = f.gate_key;
  Gate gate(gate_settings, log);
  ForwardTrust trust(log);
  // The router gets a function instead of a table, so a call after a reload can see the newer
  // routes. What the callbacks refer to is declared earlier and so outlives it.
  Router router([&routes] { return routes.current(); }, fallback, trust,
                [&gate](http::Request& request, const Route& route, bool tls) {
                  return gate.admit(request, route, tls);
                },
                f.hass_owner);

  // 9, 10.
  trust.recheck(*routes.current());
  base::TaskGroup tasks;
  tasks.Go(
      [&](std::stop_token stop) { WatchHangups(stop, [&] { trust.recheck(*routes.current()); }); });

  // 11.
  auto handler = [&router](http::Request& request, bool tls) {
    return router.ServeHTTP(request, tls);
  };
  ProxyServerOptions options;
  options.read_header_timeout = std::chrono::seconds(10);
  // The two listeners share the descriptors.
  options.max_connections = ConnectionLimit(2);
  ProxyServer plain(handler, nullptr, log, options);
  ProxyServer tls(handler, &certs, log, options);

  // 12.
  log("reverse-proxy: serving {} (plain) + {} (TLS, cert {}); routes from {}: {}", f.http, f.listen,
      f.cert, f.routes, describe(*routes.current()));

  // 13.
  for (auto [server, address] : {std::pair{&plain, f.http}, std::pair{&tls, f.listen}}) {
    if (auto bound = server->Listen(address); !bound) {
      log("reverse-proxy: listen {}: {}", address, bound.error().message());
      return 1;
    }
  }

  // 14.
  auto ifaces = mdnsIfaces();
  if (!ifaces) {
    log("reverse-proxy: {}", ifaces.error().message());
    return 1;
  }
  // 15. A failing pass is logged and tried again; it never takes HTTP down with it.
  MdnsResponder mdns(*ifaces, askLAN, log);
  base::TaskGroup mdns_tasks;
  serveMDNS(base::Context::Background(), mdns, routes, mdns_tasks, log);
  mdns_tasks.Go([&mdns](std::stop_token stop) {
    base::WatchStopSignals(stop, [&mdns] {
      // close() has to come first, because _Exit runs no destructors. The status is 0 here, while
      // a server that stops by itself gives 1.
      mdns.close();
      std::_Exit(0);
    });
  });
  // 16.
  log("reverse-proxy: mdns answering for {}", describe(mdns.world()));

  // 17.
  (void)sdnotify::Notify("READY=1");

  // 18. Either server stopping is fatal.
  auto serve = [&log](ProxyServer& server) {
    base::Status served = server.Serve(base::Context::Background());
    log("reverse-proxy: {}",
        served ? std::string("http: Server closed") : served.error().message());
    // Reached after an orderly return from Serve as well as after an error. _Exit skips the
    // destructors of Main's locals, which other threads may still be using.
    std::_Exit(1);
  };
  tasks.Go([&] { serve(tls); });
  serve(plain);
  return 1;
}

}  // namespace
}  // namespace pelmor::reverseproxy

int main(int argc, char** argv) {
  return pelmor::reverseproxy::Main(std::vector<std::string>(argv + 1, argv + argc));
}
