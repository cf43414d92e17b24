/*
 * Loads and saves the bridge record as JSON and converts between it and the adapter code's offload
 * type. Callers change a record by reading it, passing it through WithOffload and writing the
 * result back whole.
 */
#include "agent/host/network/bridge_record.h"

#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {

base::Result<BridgeRecordRead> ReadBridgeRecord(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    // Only absence is turned into an empty result; any other read failure is passed on, so a
    // record that cannot be read is not mistaken for none.
    if (data.error().IsNotExist()) return BridgeRecordRead{};
    return base::Fail(data.error());
  }
  base::Result<BridgeRecord> record = base::DecodeJson<BridgeRecord>(*data);
  if (!record) return base::Fail(base::Wrapf(record.error(), "reading {}", path));
  return BridgeRecordRead{.record = *record, .found = true};
}

nic::Offload OffloadOf(const BridgeRecord& record) {
  return nic::Offload{record.guid, record.keyword, record.value, record.rsc4, record.rsc6};
}

// Works on its own copy and leaves built and restarted as they were.
BridgeRecord WithOffload(BridgeRecord record, const nic::Offload& offload) {
  record.guid = offload.guid;
  record.keyword = offload.keyword;
  record.value = offload.value;
  record.rsc4 = offload.rsc4;
  record.rsc6 = offload.rsc6;
  return record;
}

base::Status WriteBridgeRecord(const std::string& path, const BridgeRecord& record) {
  base::Result<std::string> text = base::EncodeJson(record);
  if (!text) return base::Fail(text.error());
  return atomicfile::Write(path, *text, 0600, 0700);
}

}  // namespace pelmor::host
