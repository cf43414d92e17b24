/*
 * Reads and writes one key of a JSON sidecar that other writers share. Both entry points start
 * from readApp, and SetRecord changes just its own key before replacing or removing the file. The
 * other values are carried along as raw JSON, so their structure need not be known here. Nothing
 * locks the file between the read and the write.
 */
#include "agent/hass/recorder_record.h"

#include <map>

#include "base/json.h"
#include "base/strings.h"

namespace pelmor::hass {
namespace {

constexpr char kKey[] = "hass-db";

struct DBRecord {
  std::string state;
};
PELMOR_JSON_FIELDS(DBRecord, (state, "state"));

using AppObject = std::map<std::string, base::RawJson>;

// A missing, unreadable or malformed sidecar reads as an empty object.
AppObject readApp(Executor& executor, const std::string& app_path) {
  // Since a malformed sidecar counts as empty, setting a state replaces its whole content.
  base::Result<std::string> text = executor.ReadFile(app_path);
  if (!text) return {};
  return base::DecodeJson<AppObject>(*text).value_or(AppObject{});
}

}  // namespace

std::optional<std::string> Record(Executor& executor, const std::string& app_path) {
  AppObject object = readApp(executor, app_path);
  auto it = object.find(kKey);
  if (it == object.end()) return std::nullopt;
  base::Result<DBRecord> record = base::DecodeJson<DBRecord>(it->second.text);
  // A value under the key that does not decode counts as no record.
  if (!record) return std::nullopt;
  return record->state;
}

base::Status SetRecord(const base::Context& ctx, Executor& executor, const std::string& app_path,
                       std::optional<std::string> state) {
  AppObject object = readApp(executor, app_path);
  if (state) {
    base::Result<std::string> encoded = base::EncodeJson(DBRecord{*state});
    if (!encoded) return base::Fail(encoded.error());
    object[kKey] = base::RawJson{*encoded};
  } else {
    // Returns before any write, so releasing a member without a record leaves its sidecar
    // untouched, even a malformed one.
    if (!object.contains(kKey)) return {};
    object.erase(kKey);
  }
  // Reached only after an erase, because setting a state leaves at least one key.
  if (object.empty()) {
    base::RunResult removed = executor.Run(ctx, "rm", {"-f", app_path});
    return removed.status;
  }
  base::Result<std::string> encoded = base::EncodeJson(object);
  if (!encoded) return base::Fail(encoded.error());
  // Replaced whole and flushed: the ring's pruning reads the sidecar at any moment.
  return executor.ReplaceFile(app_path, *encoded, 0644);
}

}  // namespace pelmor::hass
