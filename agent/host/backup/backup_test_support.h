// For the backup tests: a configuration over a temporary state folder and backup folder, with
// the backup's cells made as the agent makes them at start.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/host/backup/backup_cells.h"
#include "agent/host/core/config.h"
#include "base/mkdir_all.h"
#include "testing/temp_dir.h"

namespace pelmor::host {

#ifndef _WIN32
inline constexpr uid_t kPerson = 65534;
#endif

struct BackupTestConfig {
  BackupTestConfig() {
    EXPECT_TRUE(base::MkdirAll(tmp.Path("state"), 0700));
    EXPECT_TRUE(base::MkdirAll(tmp.Path("backups"), 0700));
#ifndef _WIN32  // Windows owns files by security identifier: any folder is a person's
    // A person's folder, as the backup folder must be.
    EXPECT_EQ(::chown(tmp.Path("backups").c_str(), kPerson, kPerson), 0);
#endif
    cfg.data_folder = DataFolder::Linux(tmp.Path("data"));
    cfg.assignment_cache = tmp.Path("state/assignment.json");
    cfg.system_host_cidr = "10.213.0.1/30";
    cfg.node = "n1";
    cfg.flock_id = "flock-1";
    cfg.backup_dir = tmp.Path("backups");
    cfg.backup = newBackupCells(cfg.backup_dir, "s3cret");
  }
  std::string folder() const { return tmp.Path("backups"); }

  testing::TempDir tmp;
  Config cfg;
};

}  // namespace pelmor::host
