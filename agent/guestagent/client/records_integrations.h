// Request and reply records of the app integration verbs: Home Assistant and the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/hass/db_report.h"
#include "agent/hass/entry.h"
#include "agent/mosquitto/probe.h"
#include "base/json.h"
#include "base/time.h"

namespace pelmor::guestagent {

// app.home-assistant.readiness: Home Assistant's port.
struct HassReadinessRequest {
  int64_t port = 0;
};
PELMOR_JSON_FIELDS(HassReadinessRequest, (port, "port"));

// app.home-assistant.dbrestore: the ring member holding the good recorder database.
struct DbRestoreRequest {
  std::string member;
};
PELMOR_JSON_FIELDS(DbRestoreRequest, (member, "member"));

// app.mosquitto.probe: the token to publish, when any.
struct MosquittoProbeRequest {
  std::string token;
};
PELMOR_JSON_FIELDS(MosquittoProbeRequest, (token, "token", kOmitEmpty));

namespace hass {

// One of Home Assistant's configuration entries: the adapter's own record.
using Entry = ::pelmor::hass::Entry;

// The recorder database check's report: the adapter's own record.
using DBReport = ::pelmor::hass::DBReport;

// The reply of app.home-assistant.dbcheck.result: whether a check runs, and a finished report,
// handed out once.
struct DBCheckState {
  bool running = false;
  std::optional<DBReport> report;
};
PELMOR_JSON_FIELDS(DBCheckState, (running, "running"), (report, "report", kOmitEmpty));

}  // namespace hass

namespace mosquitto {

// The reply of app.mosquitto.probe: the broker adapter's own record.
using Sample = ::pelmor::mosquitto::Sample;

}  // namespace mosquitto

}  // namespace pelmor::guestagent
