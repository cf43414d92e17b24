/*
 * Moves a guest onto the bundle release the host holds. It picks a release from the recorded
 * marks, streams the programs over the control channel, has the guest test the set, activates it,
 * reconnects and judges the push by the bundle the guest then reports. The marks are the memory
 * between passes and starts: a release marked as reverted is passed over in favour of the last
 * good one. dressAndRejoin wires this to the real client and reconnect, while the internal
 * functions see only the Dresser and GuestMarks interfaces. Alerting about a reverted release is a
 * separate step that reads the same marks.
 */
#include "agent/host/guest/dress.h"

#include <cerrno>
#include <chrono>

#include "agent/host/core/escalate.h"
#include "agent/host/guest/bring_up.h"
#include "base/duration.h"
#include "base/input_file.h"

namespace pelmor::host {

namespace {

// The typed client as a dresser; it owns the client until handed back.
class ClientDresser final : public Dresser {
 public:
  explicit ClientDresser(std::unique_ptr<guestagent::Client> client) : client_(std::move(client)) {}

  std::string Bundle() override { return client_->Bundle(); }
  bool SupportsBinPush() override { return client_->SupportsBinPush(); }
  base::Status BinStage(const base::Context& ctx, const std::string& name,
                        const guestagent::ProgramReader& reader) override {
    return client_->BinStage(ctx, name, reader);
  }
  base::Status BinTest(const base::Context& ctx, const std::vector<std::string>& names) override {
    return client_->BinTest(ctx, names);
  }
  base::Status BinActivate(const base::Context& ctx, const std::string& release,
                           const std::vector<std::string>& names) override {
    return client_->BinActivate(ctx, release, names);
  }
  void Close() override { client_->Close(); }

  // Leaves the dresser without a client, so no other method may be called on it afterwards.
  std::unique_ptr<guestagent::Client> Release() { return std::move(client_); }

 private:
  std::unique_ptr<guestagent::Client> client_;
};

// Go's Duration.Round(time.Millisecond).
base::Duration roundMillis(base::Duration d) {
  // Rounds to the nearest instead of cutting off: 1.7 ms becomes 2 ms.
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Streams a file; the reader of one program.
}  // namespace

std::string guestBundleRelease(GuestMarks& marks) { return marks.CommittedGuestRelease(); }

namespace internal {

// An empty release means there is nothing to push. With guest-5 committed and guest-4 good, a
// revert mark on guest-5 gives guest-4 with skipped set; a mark on guest-3 gives guest-5, because
// an old mark does not hold back a newer commit. The good release may be empty as well, and
// skipped is then still set.
Want guestWant(GuestMarks& marks) {
  const std::string committed = marks.CommittedGuestRelease();
  if (committed.empty()) return {};
  auto [reverted, named] = marks.GuestReverted();
  if (named && reverted == committed) return {marks.GoodGuestRelease(), true};
  return {committed, false};
}

// Does one push at most and writes no marks; the caller records refusals and verdicts. After
// kPushed the channel has to be renewed, after the other outcomes it stays in use.
DressOutcome dressGuest(const base::Context& ctx, GuestMarks& marks, Dresser& dresser,
                        const base::Logf& log) {
  const Want want = guestWant(marks);
  // Empty when the guest runs its firmware.
  const std::string have = dresser.Bundle();
  if (want.skipped) {
    const std::string committed = marks.CommittedGuestRelease();
    if (want.release.empty()) {
      if (have.empty()) {
        log("guest bundle: {} reverted before and there is no earlier good bundle; the guest "
            "stays on its firmware",
            committed);
      }
      return DressOutcome::kUnchanged;
    }
    if (want.release != have) {
      log("guest bundle: {} reverted before; dressing the guest with the last good bundle {} "
          "instead",
          committed, want.release);
    }
  }
  // Covers both a host that holds no release and a guest that already runs the wanted one.
  if (want.release.empty() || want.release == have) return DressOutcome::kUnchanged;
  if (!dresser.SupportsBinPush()) {
    log("guest bundle: the guest runs its firmware and cannot be dressed (no "
        "bin.stage/bin.test/bin.activate); host holds {}",
        want.release);
    return DressOutcome::kFirmware;
  }
  const std::string tree = marks.GuestTree(want.release);
  // For a skipped release the fallback was already logged above.
  if (!want.skipped) {
    if (!have.empty()) {
      log("guest bundle: the guest runs {}, the host holds {}; dressing it", have, want.release);
    } else {
      log("guest bundle: the guest runs its firmware; dressing it with {}", want.release);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string stays = have.empty() ? "its firmware" : have;
  // The whole set is staged before the test. A missing file or a failed transfer returns here, so
  // an incomplete set is never tested or activated.
  for (const std::string& name : kDressNames) {
    const std::string path = tree + "/bin/" + name;
    base::Result<base::InputFile> opened = base::InputFile::Open(path);
    if (!opened) {
      log("guest bundle: {} has no {} ({}); the guest stays on {}", want.release, name,
          opened.error(), stays);
      return DressOutcome::kFailed;
    }
    // Shared so that the callback holds the file as well, with one read position however often it
    // is called.
    auto reader = std::make_shared<base::InputFile>(std::move(*opened));
    base::Status staged = dresser.BinStage(ctx, name, [reader](std::span<char> buffer) {
      return reader->Read(buffer.data(), buffer.size());
    });
    // Gives up this function's hold on the file before the result is looked at, so both ways out
    // have done so.
    reader.reset();
    if (!staged) {
      log("guest bundle: staging {} failed ({}); the guest stays on {}", name, staged.error(),
          stays);
      return DressOutcome::kFailed;
    }
  }
  // Any error from the test counts as a refusal, and the caller then marks the release so that it
  // is not chosen again.
  if (base::Status tested = dresser.BinTest(ctx, kDressNames); !tested) {
    log("guest bundle: PUSH REFUSED -- {}'s set failed the guest's test launch ({}); nothing was "
        "armed, the guest stays on {}, and {} will not be pushed again",
        want.release, tested.error(), stays, want.release);
    return DressOutcome::kRefused;
  }
  // Unlike a refused test, a failed activation leaves no mark, so a later bring-up tries the same
  // release again.
  if (base::Status armed = dresser.BinActivate(ctx, want.release, kDressNames); !armed) {
    log("guest bundle: activating {} failed ({}); the guest stays on {}", want.release,
        armed.error(), stays);
    return DressOutcome::kFailed;
  }
  log("guest bundle: {} staged, proven and activated in {}; the guest agent restarts on it and "
      "its start is the verdict",
      want.release, base::FormatDuration(roundMillis(std::chrono::steady_clock::now() - started)));
  return DressOutcome::kPushed;
}

void recordRefusal(GuestMarks& marks, const std::string& release, const base::Logf& log) {
  // A mark that cannot be written is only logged; the good release is still checked below.
  if (base::Status marked = marks.MarkGuestReverted(release); !marked) {
    log("guest bundle: recording the refusal of {} failed: {}", release, marked.error());
  }
  // A refused good release is good no more: else the next choice would fall back on it again
  // and every bring-up would push two refused releases.
  if (marks.GoodGuestRelease() == release) (void)marks.ClearGuestGood();
}

// Needs the dresser from after the rejoin, since the verdict is the bundle the restarted guest
// reports. True means the guest runs the pushed release, even if recording it as good failed;
// false means the release has been marked as reverted.
bool judgeDress(GuestMarks& marks, Dresser& dresser, const std::string& pushed,
                const base::Logf& log) {
  const std::string have = dresser.Bundle();
  if (have == pushed) {
    if (base::Status marked = marks.MarkGuestGood(pushed); !marked) {
      log("guest bundle: the guest runs {} (dressed), but recording it as the good bundle "
          "failed: {}",
          pushed, marked.error());
    } else {
      log("guest bundle: the guest runs {} (dressed)", pushed);
    }
    return true;
  }
  recordRefusal(marks, pushed, log);
  log("guest bundle: PUSH REVERTED -- the guest came back on {}, not {}: the trial did not pass "
      "(a web unit failed its real launch, or the pushed agent never reached READY) and the "
      "guest's own pivot fell back on the whole set; {} will not be pushed again, and the guest "
      "is dressed with the last good bundle from here on",
      have.empty() ? "its firmware" : have, pushed, pushed);
  return false;
}

// Two passes, one for the committed release and one for the fallback. Say guest-5 is committed and
// guest-4 good: if guest-5 is refused it gets marked, and the second pass wants guest-4, which is
// pushed unless the guest already runs it. There is no third pass, so a refused fallback ends the
// loop too.
base::Result<std::unique_ptr<Dresser>> dressAndRejoinWith(const base::Context& ctx,
                                                          GuestMarks& marks,
                                                          std::unique_ptr<Dresser> current,
                                                          const Rejoin& rejoin,
                                                          const base::Logf& log) {
  for (int pass = 0; pass < 2; ++pass) {
    // The same choice dressGuest makes, taken before any mark changes, so the release judged or
    // marked below is the one that was pushed.
    const Want want = guestWant(marks);
    const DressOutcome outcome = dressGuest(ctx, marks, *current, log);
    if (outcome == DressOutcome::kPushed) {
      current->Close();  // the guest agent restarts anyway
      base::Result<std::unique_ptr<Dresser>> next = rejoin(ctx);
      if (!next) {
        // Marked, so that the next start does not push it again; no channel, so that recovery
        // takes the guest rather than the agent ending.
        recordRefusal(marks, want.release, log);
        // Carries both errors, so a check for kErrNoChannel matches and the cause stays in the
        // text.
        return base::Fail(base::Error::Wrapping(
            "guest bundle: the guest did not come back after the push: " + next.error().message(),
            {base::Error(kErrNoChannel), next.error()}));
      }
      current = std::move(*next);
      // A failed verdict has just marked the release, so the next pass chooses differently.
      if (judgeDress(marks, *current, want.release, log)) break;
      continue;
    }
    if (outcome == DressOutcome::kRefused) {
      // Nothing was activated, so the next pass goes on over the same connection.
      recordRefusal(marks, want.release, log);
      continue;
    }
    // Unchanged, firmware and failed end here without an error: the guest carries on with what it
    // runs.
    break;
  }
  return current;
}

}  // namespace internal

// Takes over the client and returns either the same one or its successor after a push. On an error
// the caller has no client left.
base::Result<std::unique_ptr<guestagent::Client>> dressAndRejoin(
    const Config& config, const base::Context& ctx, std::unique_ptr<guestagent::Client> client,
    const base::Logf& log, const ChannelWaits& waits) {
  FileGuestMarks marks(config.update_base);
  internal::Rejoin rejoin =
      [&config, &log, &waits](const base::Context& c) -> base::Result<std::unique_ptr<Dresser>> {
    auto next = reconnect(c, config.control_sock, log, waits);
    if (!next) return base::Fail(next.error());
    return std::unique_ptr<Dresser>(std::make_unique<ClientDresser>(std::move(*next)));
  };
  auto dressed = internal::dressAndRejoinWith(
      ctx, marks, std::make_unique<ClientDresser>(std::move(client)), rejoin, log);
  if (!dressed) return base::Fail(dressed.error());
  // Valid because the first dresser and each one made by rejoin are ClientDresser objects; a
  // rejoin that returned another type would break this cast.
  return static_cast<ClientDresser&>(**dressed).Release();
}

// Alerts once for each newly reverted release. The caller keeps last_alerted between calls: with
// guest-5 marked, the first call alerts and later ones return early, until a different release is
// marked.
void alertGuestRevert(const base::Context& ctx, GuestMarks& marks, notify::Notifier* notifier,
                      const base::Logf& log, std::string& last_alerted) {
  auto [reverted, named] = marks.GuestReverted();
  if (!named || reverted == last_alerted) return;
  // Set before the alert goes out, so the same release is not reported again on the next call.
  last_alerted = reverted;
  const std::string good = marks.GoodGuestRelease();
  escalate(ctx, notifier, log, "this machine", "guest bundle push", reverted, " and rolled back",
           base::Errorf("the VM refused {}'s bundle (a staged copy failed its test launch, or the "
                        "trial did not pass); the VM runs {} and the machine will not read as "
                        "converged until the next host release",
                        reverted, good.empty() ? "its firmware" : good));
}

}  // namespace pelmor::host
