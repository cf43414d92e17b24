// What the observe loop's tests on both systems and its Linux tests share: the loop over fakes of
// the guest, the cloud, the beat and the clock, with its log lines read as they come.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "agent/guestfirmware/conn.h"
#include "agent/host/alerts/alert_store.h"
#include "agent/host/core/beat.h"
#include "agent/host/core/beat_event.h"
#include "agent/host/core_kinds.h"
#include "agent/host/doors/lane.h"
#include "agent/host/guest/resources.h"
#include "agent/host/observe.h"
#include "agent/host/observe_test_guest.h"
#include "agent/host/observe_ticker.h"
#include "agent/host/status.h"
#include "base/context_wait.h"
#include "base/read_file.h"
#include "base/rfc3339.h"
#include "testing/fake_clock.h"
#include "testing/nic/fake_network.h"
#include "testing/temp_dir.h"

// One fixture for both files: GoogleTest takes a suite's cases to share one fixture class.
namespace pelmor::host::observe_test {

using std::chrono::seconds;
using namespace std::chrono_literals;
constexpr base::Duration kPeriod = seconds(5);

// A latch that a fake's call waits on until the test opens it or the call's context ends.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass(const base::Context& ctx) {
    base::ContextWait wait(mu_, cv_, ctx);
    wait.Until(base::SteadyTime::max(), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Log lines, with a wait for a line count, so that the test follows the loop tick by tick.
class Lines {
 public:
  base::Logf log() {
    return base::Logf([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      if (line.starts_with("status ")) ++ticks_;
      cv_.notify_all();
    });
  }
  // Waits (10 s at most) until `n` status lines were logged.
  bool WaitTicks(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return ticks_ >= n; });
  }
  int Ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& l : All()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int ticks_ = 0;
};

// The controller: each report gets the next scripted reply (none once the script is out); a
// report may be held at a gate.
class FakeCloud : public CloudClient {
 public:
  struct Reply {
    std::vector<api::Directive> directives;
    std::optional<base::Error> err;
    std::shared_ptr<Gate> hold;
  };
  // The observe loop never registers.
  base::Result<api::Assignment> Register(const base::Context&, const api::NodeInfo&) override {
    ADD_FAILURE() << "the observe loop registered";
    return base::Fail(base::Error("unexpected registration"));
  }
  base::Result<std::vector<api::Directive>> Report(const base::Context& ctx,
                                                   const api::ReportRequest& request) override {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!script_.empty()) {
        reply = script_.front();
        script_.erase(script_.begin());
      }
    }
    cv_.notify_all();
    if (reply.hold) reply.hold->Pass(ctx);
    if (reply.err) return base::Fail(*reply.err);
    return reply.directives;
  }
  base::Status ReportMetrics(const base::Context&, const std::string& node,
                             const std::vector<api::MetricAggregate>& aggregates) override {
    std::lock_guard lock(mu_);
    uploads_.push_back({node, aggregates});
    cv_.notify_all();
    if (fail_uploads_-- > 0) return base::Fail(base::Error("controller: 503 Service Unavailable"));
    return {};
  }

  void Script(std::vector<Reply> script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // The next `n` uploads fail.
  void FailUploads(int n) {
    std::lock_guard lock(mu_);
    fail_uploads_ = n;
  }
  std::vector<api::ReportRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<api::MetricsReport> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  bool WaitUploads(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return uploads_.size() >= n; });
  }
  bool WaitReports(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return requests_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> script_;
  std::vector<api::ReportRequest> requests_;
  std::vector<api::MetricsReport> uploads_;
  int fail_uploads_ = 0;
};

class CountingEvent : public BeatEvent {
 public:
  base::Status Signal() override {
    ++signals;
    return {};
  }
  base::Result<bool> TryWait() override { return false; }
  std::atomic<int> signals = 0;
};

class FakeCSR : public PendingCSR {
 public:
  std::string pending() override {
    std::lock_guard lock(mu_);
    return csr_;
  }
  void clearIf(const std::string& carried) override {
    std::lock_guard lock(mu_);
    if (csr_ == carried) csr_.clear();
  }
  void Set(std::string csr) {
    std::lock_guard lock(mu_);
    csr_ = std::move(csr);
  }

 private:
  std::mutex mu_;
  std::string csr_;
};

inline std::string CSRText(const api::ReportRequest& r) {
  return std::string(r.csr.begin(), r.csr.end());
}

inline api::Directive D(std::string id, std::string kind) {
  return {std::move(id), std::move(kind), ""};
}

// Opens a warning in `store`, a change the guest's alert copy must follow.
inline bool openDiskAlert(AlertStore& store) {
  notify::Alert a;
  a.key = "disk";
  a.kind = notify::kOpen;
  a.severity = notify::kWarning;
  a.title = "Pelmor: the disk is filling up";
  return static_cast<bool>(store.Notify(base::Context::Background(), a));
}

class ObserveTest : public ::testing::Test {
 protected:
  ObserveTest() {
    cfg_.node = "n1";
    cfg_.role = "diskless";
    cfg_.diskless = true;
    cfg_.status_every = kPeriod;
    guest_->reading.load1 = 0.5;
    guest_->reading.volume_used_kb = 1000;
  }
  ~ObserveTest() override { Stop(); }

  void Start(notify::Notifier* n = nullptr) {
    args_.rep = with_cloud_ ? &cloud_ : nullptr;
    args_.clock = &clock_;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this, n, ctx = ctx] {
      return observe(cfg_, ctx, guest_, n, args_, lines_.log());
    });
  }
  // The loop is between ticks once this returns: it has answered a door's request.
  void Probe() { Ask(D("probe", "status")); }
  base::Status Stop() {
    if (!done_.valid()) return {};
    cancel_();
    return done_.get();
  }
  // Moves the clock one period on and waits for the tick it starts.
  void Tick() {
    const int next = lines_.Ticks() + 1;
    clock_.Advance(kPeriod);
    ready_.Notify();
    ASSERT_TRUE(lines_.WaitTicks(next)) << "no tick " << next;
  }
  // Ticks until `cond` holds (10 s at most): the report and upload tasks answer in their own
  // time, and the loop takes an answer only on a tick.
  bool TickUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Tick();
    }
    return true;
  }
  // A local request through the door, answered between ticks.
  api::DirectiveOutcome Ask(api::Directive d) {
    LocalRequest rq = LocalRequest::Make(std::move(d));
    EXPECT_TRUE(local_.Offer(base::Context::Background(), rq));
    auto o = rq.resp->Receive(base::Context::Background());
    return o ? *o : api::DirectiveOutcome{};
  }

  testing::FakeClock clock_;
  std::shared_ptr<FakeObservedGuest> guest_ = std::make_shared<FakeObservedGuest>();
  FakeCloud cloud_;
  bool with_cloud_ = true;
  base::Wake ready_;
  LocalRequests local_{&ready_};
  ActLane lane_{&ready_};  // used by the tests that set cfg_.acts
  std::vector<api::DirectiveOutcome> pending_;
  Lines lines_;
  Dispatcher dsp_ = coreDispatcher(nullptr, base::Logf::Discard());
  Config cfg_;
  ObserveArgs args_{.dsp = dsp_, .local = local_, .ready = ready_, .pending = pending_};
  base::CancelFunc cancel_;
  std::future<base::Status> done_;
};

}  // namespace pelmor::host::observe_test
