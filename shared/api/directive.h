// Directives and their outcomes: the one request and the one answer that pass between a door
// (the controller, the admin socket, the admin port) and the host agent.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::api {

// The states of an outcome.
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";
// An act failed after changing the system, and the change was undone.
inline constexpr std::string_view kStateRolledBack = "rolled-back";

struct Directive {
  std::string id;    // chosen by the sender, echoed in the outcome
  std::string kind;  // lower-case words joined by hyphens
  // The argument; for kinds that take a record, the record's JSON text carried as a string.
  std::string payload;
};
PELMOR_JSON_FIELDS(Directive, (id, "id", kOmitEmpty), (kind, "kind"),
                   (payload, "payload", kOmitEmpty));

struct DirectiveOutcome {
  std::string id;  // always written, even when empty
  std::string state;
  // With "done" the answer; with "failed" a whole sentence for the household; with
  // "rolled-back" the cause.
  std::string detail;

  friend bool operator==(const DirectiveOutcome&, const DirectiveOutcome&) = default;
};
PELMOR_JSON_FIELDS(DirectiveOutcome, (id, "id"), (state, "state"), (detail, "detail", kOmitEmpty));

inline DirectiveOutcome Done(std::string id, std::string detail = {}) {
  return {std::move(id), std::string(kStateDone), std::move(detail)};
}
inline DirectiveOutcome Failed(std::string id, std::string detail) {
  return {std::move(id), std::string(kStateFailed), std::move(detail)};
}

// Payload records.

// alert-dismiss: the record named by its key and the instant it was recorded, in any zone.
struct AlertDismiss {
  std::string key;
  base::OffsetTime at;
};
PELMOR_JSON_FIELDS(AlertDismiss, (key, "key"), (at, "at"));

// config-set.
struct ConfigSetting {
  std::string key;
  std::string value;
};
PELMOR_JSON_FIELDS(ConfigSetting, (key, "key"), (value, "value"));

// backup-folder.
struct BackupFolder {
  std::string folder;
  std::string key;
  bool confirm = false;
};
PELMOR_JSON_FIELDS(BackupFolder, (folder, "folder"), (key, "key", kOmitEmpty),
                   (confirm, "confirm", kOmitEmpty));

// backup-restore.
struct BackupRestore {
  std::string app;
  std::string snapshot;
};
PELMOR_JSON_FIELDS(BackupRestore, (app, "app"), (snapshot, "snapshot"));

// agent-update.
struct AgentUpdate {
  std::string version;
};
PELMOR_JSON_FIELDS(AgentUpdate, (version, "version"));

// cert.
struct CertBundle {
  std::string name;
  std::string cert;
};
PELMOR_JSON_FIELDS(CertBundle, (name, "name"), (cert, "cert"));

}  // namespace pelmor::api
