// The guest image upgrade and its rollback, as operations of the guest system record.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent/host/core/beat.h"
#include "agent/host/guest/os_upgrade.h"
#include "agent/host/core/system_running.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

// Lets `systemRunning` poll a live guest through the `SystemStater` interface. It keeps a
// reference, so it must not outlive the client, and has to be built after the rebind to ask the
// newly booted guest.
class ClientStater final : public SystemStater {
 public:
  explicit ClientStater(guestagent::Client& client) : client_(client) {}
  base::Result<guestagent::SystemState> SystemState(const base::Context& ctx) override {
    return client_.SystemState(ctx);
  }

 private:
  guestagent::Client& client_;
};

// Gives the folder to flush after a rename: "/var/a.img" gives "/var", "/a.img" gives "/" and a
// bare "a.img" gives ".".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes a file (or an empty folder), as Go's os.Remove; `absent_ok` takes a missing one.
base::Status removePath(const std::string& path, bool absent_ok) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // Unlinking a folder fails with EISDIR on Linux and EPERM under POSIX, so both lead to a try as
  // a folder. EPERM can also concern a plain file: `rmdir` then says ENOTDIR and the first error
  // is kept. A folder with content reports the `rmdir` error.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) err = errno;
  }
  if (err == ENOENT && absent_ok) return {};
  return base::Fail(base::Error::FromErrno(err, "remove", path));
}

// An existing file at `to` is replaced in one step, so callers that want to keep it must move it
// away first.
base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return base::Fail(base::Error::FromErrno(errno, "rename", from + " " + to));
}

base::Status statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  return base::Fail(base::Error::FromErrno(errno, "stat", path));
}

}  // namespace

// Checks everything it can while the old guest still runs, then stops it, swaps the image files,
// boots and puts the new system through its gates. The flag in the result tells where the node
// ended up: true with an error means the old system is in place, whether refused early or rolled
// back; false with an error means it could not be restored; false with success is a commit.
UpgradeResult osUpgrade::ImageUpgrade(const base::Context& ctx, const install::Manifest& release) {
  auto refused = [](base::Error e) { return UpgradeResult{true, base::Fail(std::move(e))}; };
  const platform::QEMUSpec qspec = deps_.spec(cfg_);
  if (release.system.empty()) {
    return refused(base::Errorf(
        "image-upgrade: release {} names no system closure; nothing to prove the boot against",
        release.version));
  }
  // Directives reach the upgrade only while the guest answers; until recovery has rebound the
  // record there is nothing to ask and nothing is touched.
  if (client_ == nullptr) {
    return refused(base::Error(
        "image-upgrade: the guest has not answered since this agent started; nothing touched"));
  }
  base::Result<guestagent::Cluster> cluster = client_->Cluster(ctx, cfg_.resource.name);
  if (!cluster) return refused(base::Wrapf(cluster.error(), "read cluster before image upgrade"));
  // Only a node that is primary in a quorate cluster is serving. If a peer could take that over,
  // the stop is refused; without such a peer, or when not serving, the upgrade goes on. The error
  // wraps `kErrHandoverRequired`, so callers can recognise it by identity and not by its text.
  const bool serving = cluster->primary && cluster->quorate;
  if (serving && cluster->PeerCanTakeOver()) {
    return refused(base::Error::Wrapping(
        std::string(kErrHandoverRequired.text) + " (peers: " + describePeers(*cluster) + ")",
        {base::Error(kErrHandoverRequired)}));
  }
  // Remembered from before the stop, because it selects the health gate after the boot.
  const bool must_serve = serving;
  const std::string& backing = cfg_.guest_image;
  if (backing.empty()) {
    return refused(base::Error(
        "image-upgrade: no GUEST_IMAGE configured; this node's launch does not name the image it "
        "boots"));
  }
  // Both names sit beside the image, so each swap is a rename within one folder and not a copy.
  const std::string next = backing + ".next";
  const std::string prev_image = backing + ".prev";
  if (auto s = statPath(next); !s) {
    return refused(base::Wrapf(s.error(), "image-upgrade: no staged image at {}", next));
  }
  // Has to be read before the stop, while the old system can still answer. The rollback uses it to
  // name that system in its messages.
  base::Result<std::string> prev = manager_->SystemPath(ctx);
  if (!prev) return refused(base::Wrapf(prev.error(), "read current system"));
  logf_("image-upgrade: {} ({}) -> {} ({})", *prev, backing, release.version, release.system);
  if (auto s = manager_->EnterMaintenance(ctx); !s) {
    return refused(base::Wrapf(s.error(), "enter maintenance"));
  }
  // No image file has been touched yet, so a refused stop is undone by leaving maintenance again.
  // If that fails too, the node is not as it was, and the result says false.
  if (auto stopped = stopCleanlyNow(ctx); !stopped) {
    if (auto resumed = resume(ctx); !resumed) {
      base::Status both = base::Join({stopped.error(), resumed.error()});
      return {false, base::Fail(base::Wrapf(
                         both.error(), "clean shutdown refused AND could not restore the node"))};
    }
    return refused(
        base::Wrapf(stopped.error(), "clean shutdown refused, node left running {}", *prev));
  }

  // Tells the rollback whether `.prev` holds the image that was running. The lambda captures it by
  // reference, so each call passes the value of that moment. Were it set too early, a leftover
  // `.prev` could be put in place of the good image.
  bool set_aside = false;
  auto rollback = [&](base::Error cause) { return restoreImage(qspec, *prev, set_aside, cause); };
  if (auto s = removePath(prev_image, true); !s) {
    return rollback(base::Wrapf(s.error(), "clear {}", prev_image));
  }
  // The old image moves away first: renaming `.next` straight onto it would destroy the copy a
  // rollback needs.
  if (auto s = renamePath(backing, prev_image); !s) {
    return rollback(base::Wrapf(s.error(), "set aside the running image"));
  }
  set_aside = true;
  if (auto s = renamePath(next, backing); !s) {
    return rollback(base::Wrapf(s.error(), "place the new image"));
  }
  // Flushing the folder makes the renames durable before anything boots from them.
  if (auto s = atomicfile::SyncDir(folderOf(backing)); !s) {
    return rollback(base::Wrapf(s.error(), "flush the image swap"));
  }

  base::Result<BroughtUp> up = deps_.bring_up(cfg_, ctx, qspec);
  if (!up) return rollback(base::Wrapf(up.error(), "boot {}", release.version));
  vm_ = up->guest;
  // Without the rebind the questions below would go to the client of the guest that was stopped.
  rebind(up->client);
  base::Result<std::string> booted = manager_->SystemPath(ctx);
  if (!booted) return rollback(base::Wrapf(booted.error(), "read booted system"));
  // An answering guest proves only that something booted. The path must equal the one the release
  // names, or the swap did not bring the intended system up.
  if (*booted != release.system) {
    return rollback(
        base::Errorf("booted {}, not {}'s system {}", *booted, release.version, release.system));
  }
  base::Status gated;
  if (must_serve) {
    logf_(
        "image-upgrade: booted {}, health-gating (it held the house alone, so it must serve "
        "again)",
        release.version);
    gated = manager_->AwaitOSReadyServing(ctx);
  } else {
    logf_("image-upgrade: booted {}, health-gating", release.version);
    gated = manager_->AwaitOSReady(ctx);
  }
  if (!gated) return rollback(gated.error());
  // The last gate, run while `.prev` still exists so that a failure here can be rolled back.
  ClientStater stater(client_->client());
  if (auto settled = systemRunning(ctx, stater, deps_.system_poll); !settled) {
    return rollback(settled.error());
  }
  // Dropping the old image ends the way back. A failure is only logged, since the new system has
  // passed its gates, and the next upgrade clears the leftover before its own swap.
  if (auto s = removePath(prev_image, true); !s) {
    logf_("image-upgrade: WARNING committed {} but could not drop the previous image {}: {}",
          release.version, prev_image, s.error());
  }
  logf_("image-upgrade: {} committed", release.version);
  return {false, {}};
}

// Stops whatever runs, puts the old image back if it was moved, discards the staged one, flushes
// the folder and boots. The files must not change under a running guest, so the stop comes first.
UpgradeResult osUpgrade::restoreImage(const platform::QEMUSpec& qspec, const std::string& prev,
                                      bool set_aside, const base::Error& cause) {
  // Never under the upgrade's context: it may have ended, and the old system must come back.
  auto [ctx, cancel] = budget(cfg_.beat, base::WithoutCancel(base::Context::Background()),
                              bringUpBudget(cfg_) + kRollbackMargin);
  // The cause leads the list, so the joined message starts with why the upgrade failed and adds
  // any trouble met on the way back.
  std::vector<base::Error> failures{cause};
  auto failed = [&](std::string_view what) {
    base::Status all = base::Join(failures);
    return UpgradeResult{false, base::Fail(base::Wrapf(all.error(), "{}", what))};
  };
  logf_("image-upgrade: rolling back to {} ({})", prev, cause);
  const std::string& backing = cfg_.guest_image;
  const std::string prev_image = backing + ".prev";
  // Wrapped in a lambda called on the spot, so each early return still passes `cancel()` below.
  UpgradeResult out = [&]() -> UpgradeResult {
    if (deps_.machine->Running(ctx, qspec)) {
      if (auto s = stopCleanlyNow(ctx); !s) {
        // A failed stop is recorded and the rollback goes on. Force needs a unit name, so it is
        // skipped when there is none.
        failures.push_back(base::Error::Wrapping(
            "rollback could not stop the guest cleanly, forcing (" + s.error().message() + ")",
            {s.error()}));
        if (!vm_.unit().empty()) {
          if (auto forced = vm_.Stop(); !forced) {
            failures.push_back(base::Wrapf(forced.error(), "rollback stop"));
          }
        }
      } else {
        logf_("image-upgrade: rollback stopped the guest cleanly");
      }
    }
    if (set_aside) {
      // The image may be missing here, when the old one was moved away but the new one could not
      // be placed, so absence is accepted. The old image is renamed back only if the removal
      // succeeded.
      base::Status back = removePath(backing, true);
      if (back) back = renamePath(prev_image, backing);
      if (!back) {
        failures.push_back(back.error());
        return failed("rollback FAILED, guest left stopped");
      }
    }
    (void)removePath(backing + ".next", true);
    if (auto s = atomicfile::SyncDir(folderOf(backing)); !s) {
      failures.push_back(s.error());
      return failed("rollback FAILED to flush the image swap, guest left stopped");
    }
    base::Result<BroughtUp> up = deps_.bring_up(cfg_, ctx, qspec);
    if (!up) {
      failures.push_back(up.error());
      return failed(fmt::format("rollback FAILED to boot {}", prev));
    }
    vm_ = up->guest;
    rebind(up->client);
    base::Status all = base::Join(failures);
    // A completed rollback is still a failed upgrade: the flag is true but the status carries the
    // error.
    return UpgradeResult{
        true, base::Fail(base::Wrapf(all.error(), "OS upgrade rolled back to {}", prev))};
  }();
  cancel();
  return out;
}

}  // namespace pelmor::host
