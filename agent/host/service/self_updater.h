// The agent's own update as directives reach it: the running version, and the update task
// started towards a release.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/host/core/beat.h"
#include "agent/selfupdate/layout.h"
#include "agent/selfupdate/task_scheduler.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/api/directive.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

class selfUpdater {
 public:
  virtual ~selfUpdater() = default;
  virtual std::string Current() const = 0;
  // Starts the update task towards `version` without waiting; the text says where its log is.
  virtual std::pair<std::string, base::Status> Trigger(const base::Context& ctx,
                                                       std::string_view version) = 0;
};

// Over the installed-version layout and the machine's update task ("pelmor-update").
class hostSelfUpdater final : public selfUpdater {
 public:
  hostSelfUpdater(selfupdate::Layout layout, std::unique_ptr<selfupdate::TaskScheduler> tasks,
                  std::string version)
      : layout_(std::move(layout)), tasks_(std::move(tasks)), version_(std::move(version)) {}
  std::string Current() const override { return version_; }
  std::pair<std::string, base::Status> Trigger(const base::Context& ctx,
                                               std::string_view version) override {
    return layout_.Trigger(ctx, *tasks_, update_, version, false);
  }

 private:
  selfupdate::Layout layout_;
  std::unique_ptr<selfupdate::TaskScheduler> tasks_;
  std::string update_{selfupdate::kDefaultUpdateTask};
  std::string version_;
};

// The controller's agent-update: converge to the payload's version through the update task.
// `su` may be null (no self-updater on this machine); `beat` (may be null) keeps the watchdog
// going through the trigger.
api::DirectiveOutcome applyAgentUpdate(const base::Context& ctx, const api::Directive& d,
                                       selfUpdater* su, notify::Notifier* n, Beat* beat,
                                       const base::Logf& logf);

}  // namespace pelmor::host
