// For the backup settings' tests: a configuration over a temporary state folder and backup folder,
// a guest that answers, and the directive that sets one key.
#pragma once

#include <string>
#include <utility>

#include "agent/host/backup/backup_settings.h"
#include "agent/host/backup/backup_test_guest.h"
#include "agent/host/backup/backup_test_support.h"
#include "base/json.h"
#include "shared/api/directive.h"
#include "testing/log_capture.h"

namespace pelmor::host {

inline api::Directive setting(const std::string& key, const std::string& value) {
  return {"d1", "config-set", base::EncodeJson(api::ConfigSetting{key, value}).value()};
}

struct Settings : BackupTestConfig {
  std::pair<api::DirectiveOutcome, bool> set(const std::string& key, const std::string& value) {
    return applyBackupSetting(cfg, ctx, setting(key, value), &guest, log.log());
  }
  std::string configFile() { return DefaultConfigFile(cfg.data_folder); }

  base::Context ctx = base::Context::Background();
  FakeBackupGuest guest;
  testing::LogCapture log;
};

}  // namespace pelmor::host
