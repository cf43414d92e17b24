// For the tests of the guest system record: a guest machine whose unit runs or not as the test
// says, a guest agent on the control socket that boots the system written in the image file,
// and the record wired to both.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/guest/os_upgrade.h"
#include "agent/host/machine/connect.h"
#include "base/read_file.h"
#include "testing/guestagent/client/socket_guest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host::testsupport {

using namespace std::chrono_literals;

// The store path of the system an image holding `name` boots.
inline std::string SystemOf(const std::string& name) {
  // An image holding "A" gives "/nix/store/0000-pelmor-system-A". The content is appended as it
  // stands, so a trailing newline in the file would end up in the path.
  return "/nix/store/0000-pelmor-system-" + name;
}

// One flag stands for the unit. The stopper, the agent's os.poweroff and the fixture's bring-up
// change the same flag, so the record sees one consistent machine whichever way it is stopped or
// started.
class FakeMachine final : public GuestMachine {
 public:
  // Atomic because the agent's thread clears it while the test or the record reads it.
  std::atomic<bool> running = true;
  bool Running(const base::Context&, const platform::QEMUSpec&) override { return running; }
  // Builds a handle from the spec's two sockets and leaves `running` alone; adopting starts
  // nothing.
  platform::Guest Adopt(const platform::QEMUSpec& spec) override {
    return platform::Guest(spec.control_sock, spec.qmp_sock, "", nullptr);
  }
  base::Result<platform::Guest> Launch(const base::Context&,
                                       const platform::QEMUSpec& spec) override {
    running = true;
    return Adopt(spec);
  }
};

// The power button and the wait for the unit over the fake machine.
class FakeStopper final : public GuestStopper {
 public:
  // The machine and the counter are held by reference and must outlive the stopper; `button_works`
  // is copied, so a later change reaches only stoppers made after it.
  FakeStopper(FakeMachine& machine, std::atomic<int>& presses, bool button_works)
      : machine_(machine), presses_(presses), button_works_(button_works) {}
  // A press is counted even when the button is dead. The wait then fails, because the flag is
  // still set.
  base::Status Shutdown(const base::Context& ctx, base::Duration grace) override {
    ++presses_;
    if (button_works_) machine_.running = false;
    return WaitStopped(ctx, grace);
  }
  // Looks at the flag once and ignores the grace, so a machine that stays up fails at once instead
  // of after a delay.
  base::Status WaitStopped(const base::Context&, base::Duration) override {
    if (machine_.running) return base::Fail(base::Error("platform: guest still running"));
    return {};
  }

 private:
  FakeMachine& machine_;
  std::atomic<int>& presses_;
  bool button_works_;
};

// What the fake guest agent answers beyond its system, settable while it serves.
struct GuestWorld {
  // answer() holds this for a whole request, so a test that changes a field while the agent serves
  // must take it too.
  std::mutex mu;
  std::string boot_id = "boot-1";
  // This and the next two fields are sent unchanged as the JSON answer, so they must hold valid
  // JSON text, quotes included for a string.
  std::string cluster = R"({"quorate":true})";
  std::string state = R"({"state":"running"})";
  std::string health = "true";
  bool powers_off = true;       // os.poweroff stops the machine
  std::string system_override;  // answers os.system with this instead of the image's system
};

class GuestSystemFixture {
 public:
  // `dir_` is declared before `guest_` and so exists when the socket path is asked for.
  GuestSystemFixture() : guest_(dir_.Path("control.sock")) {
    cfg_.node = "node-a";
    cfg_.control_sock = dir_.Path("control.sock");
    cfg_.qmp_sock = dir_.Path("qmp.sock");
    cfg_.guest_image = dir_.Path("nixos.qcow2");
    cfg_.serial_log = dir_.Path("serial.log");
    cfg_.system_cidr = "127.0.0.1/8";
    cfg_.bring_up_budget = 5s;
    cfg_.resource.name = "pelmor";
    // Set after the configuration is filled in, since answer() reads the image path from it.
    guest_.Answer([this](const testing::SeenRequest& rq) { return answer(rq); });
  }

  // Plays the guest's side of the socket; what it says follows from the image file, `world` and
  // the machine's flag at the time of the request.
  testing::GuestAnswer answer(const testing::SeenRequest& rq) {
    std::lock_guard lock(world.mu);
    if (rq.verb == "hello") {
      return testing::GuestAnswer::Ok(R"({"capabilities":["os.system","os.state","os.poweroff",)"
                                      R"("drbd.status","app.health","deadman.episode"],)"
                                      R"("boot_id":")" +
                                      world.boot_id + R"("})");
    }
    if (rq.verb == "os.system") {
      std::string system = world.system_override;
      // The image is read anew for each request, so replacing the file changes the reported system
      // without restarting the agent. An unreadable image yields a path ending in "?".
      if (system.empty()) system = SystemOf(base::ReadFile(cfg_.guest_image).value_or("?"));
      return testing::GuestAnswer::Ok("\"" + system + "\"");
    }
    if (rq.verb == "os.state") return testing::GuestAnswer::Ok(world.state);
    if (rq.verb == "drbd.status") return testing::GuestAnswer::Ok(world.cluster);
    if (rq.verb == "app.health") return testing::GuestAnswer::Ok(world.health);
    if (rq.verb == "os.poweroff") {
      if (world.powers_off) machine_.running = false;
      // The verb is acknowledged even when `powers_off` is false, which gives a guest that accepts
      // the order and stays up.
      return testing::GuestAnswer::Ok();
    }
    return testing::GuestAnswer::Ok();
  }

  // A greeted client of the fake guest.
  std::shared_ptr<GuestClient> Dial() {
    auto c = connectAndHandshake(base::Context::Background(), cfg_.control_sock);
    if (!c) return nullptr;
    return std::make_shared<GuestClient>(std::move(*c));
  }

  // The callbacks capture the fixture, so it must outlive any record built from them. They read
  // its fields at call time, so a test can change the gate or the bring-up error between steps.
  GuestSystemDeps Deps() {
    GuestSystemDeps deps;
    deps.machine = &machine_;
    deps.bring_up = [this](const Config&, const base::Context& ctx,
                           const platform::QEMUSpec& spec) -> base::Result<BroughtUp> {
      // Counted before the error check, so failed attempts are included.
      ++bring_ups;
      if (bring_up_error) return base::Fail(*bring_up_error);
      // Set before the handshake, so a bring-up whose connection fails still leaves the machine
      // running.
      machine_.running = true;
      auto c = connectAndHandshake(ctx, cfg_.control_sock);
      if (!c) return base::Fail(base::Wrapf(c.error(), "host: bring-up"));
      return BroughtUp{.guest = machine_.Adopt(spec),
                       .client = std::make_shared<GuestClient>(std::move(*c))};
    };
    // Each call makes a new stopper, but all of them count into the same `presses`.
    deps.stopper = [this](const platform::Guest&) {
      return std::make_unique<FakeStopper>(machine_, presses, button_works);
    };
    deps.read_gate = [this](const base::Context&, std::string_view, std::string_view,
                            const base::Logf&) {
      // The same verdict comes back on every read until the test replaces `gate`.
      ++gate_reads;
      return gate;
    };
    deps.spec = [this](const Config&) {
      platform::QEMUSpec spec;
      spec.control_sock = cfg_.control_sock;
      spec.qmp_sock = cfg_.qmp_sock;
      spec.serial_log = cfg_.serial_log;
      return spec;
    };
    deps.zone = tz::UTC();
    deps.shutdown_grace = 50ms;
    deps.reap_grace = 10ms;
    deps.system_poll = 20ms;
    deps.unit_recheck = 50ms;
    return deps;
  }

  std::unique_ptr<osUpgrade> Record(std::shared_ptr<GuestClient> client) {
    guest::Config g;
    g.health_url = "http://127.0.0.1:9/health";
    g.gate_interval = 20ms;
    g.resource = cfg_.resource.name;
    return std::make_unique<osUpgrade>(cfg_, platform::Guest(), std::move(client), g, log_.log(),
                                       Deps());
  }

  testing::TempDir dir_;
  Config cfg_;
  FakeMachine machine_;
  GuestWorld world;
  std::atomic<int> bring_ups = 0;
  std::atomic<int> presses = 0;
  std::atomic<int> gate_reads = 0;
  bool button_works = true;
  std::optional<base::Error> bring_up_error;
  GateVerdict gate;
  testing::LogCapture log_;
  testing::SocketGuest guest_;  // last: its thread reads the members above
};

}  // namespace pelmor::host::testsupport
