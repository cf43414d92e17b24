// The verbs that lay out the host's views as files for the dashboard and the Home Assistant
// integration: the sign-in handoff, the name-service view (and Home Assistant's external
// address), the alert list, the backup view and the catalog (and the app releases beside the
// alerts). Each file is replaced whole, so readers never see a part of a record.
#pragma once

#include <string>

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"
#include "base/error.h"

namespace pelmor::guestagent::internal {

// The guest's run folder, which holds the record folders.
inline constexpr char kRunDir[] = "/run/pelmor";

// The work of each verb with its folders under `run_dir`, so that tests can use a folder of
// their own.
base::Status PushHandoff(const VerbCall& call, const std::string& run_dir);
base::Status PushNesk(const VerbCall& call, const std::string& run_dir);
base::Status PushAlerts(const VerbCall& call, const std::string& run_dir);
base::Status PushBackup(const VerbCall& call, const std::string& run_dir);
base::Status PushCatalog(const VerbCall& call, const std::string& run_dir);

guestfirmware::Outcome DashboardHandoff(const VerbCall& call);
guestfirmware::Outcome DashboardNesk(const VerbCall& call);
guestfirmware::Outcome DashboardAlerts(const VerbCall& call);
guestfirmware::Outcome DashboardBackup(const VerbCall& call);
guestfirmware::Outcome DashboardCatalog(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
