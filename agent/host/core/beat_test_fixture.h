// What the beat's tests on both systems and its Linux tests share.
#pragma once

#include <atomic>

#include "agent/host/core/beat.h"

namespace pelmor::host {

// A beat event that counts its signals and can be told to fail them.
class CountingEvent : public BeatEvent {
 public:
  base::Status Signal() override {
    signals.fetch_add(1);
    set.store(true);
    if (fail) return base::Fail(base::Error("the event is gone"));
    return {};
  }
  base::Result<bool> TryWait() override { return set.exchange(false); }
  std::atomic<int> signals{0};
  std::atomic<bool> set{false};
  bool fail = false;
};

}  // namespace pelmor::host
