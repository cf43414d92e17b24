// What the alert store's tests share: a store in a folder of the test's own, on a fake clock,
// with a push notifier that records what reached it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/host/alerts/alert_store.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {

// Remembers what reached it and answers with `fail` when set.
class RecordingNotifier : public notify::Notifier {
 public:
  base::Status Notify(const base::Context&, const notify::Alert& a) override {
    got.push_back(a.key + "/" + a.kind + "/" + a.title);
    if (fail) return base::Fail(*fail);
    return {};
  }
  std::vector<std::string> got;
  std::optional<base::Error> fail;
};

inline notify::Alert Open(std::string key, std::string title, std::string severity = "warning") {
  return {std::move(key), "open", std::move(severity), std::move(title), "body"};
}
inline notify::Alert Event(std::string key, std::string title = "t") {
  return {std::move(key), "event", "warning", std::move(title), "body"};
}
inline notify::Alert Resolved(std::string key) {
  return {std::move(key), "resolved", "", "over", "fine"};
}

class AlertStoreTest : public ::testing::Test {
 protected:
  AlertStore& Store() {
    if (!store_) store_.emplace(path_, &push_, log_.log(), clock_);
    return *store_;
  }
  void Notify(const notify::Alert& a) {
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(Store().Notify(base::Context::Background(), a));
  }
  std::vector<std::string> KindsOf(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& r : Store().snapshot().first) {
      if (r.key == key) out.push_back(r.kind + ":" + r.title);
    }
    return out;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.Path("state/alerts.json");
  testing::FakeClock clock_;
  testing::LogCapture log_;
  RecordingNotifier push_;
  std::optional<AlertStore> store_;
};

}  // namespace pelmor::host
