#include "agent/host/bridge_record.h"

#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {

base::Result<BridgeRecordRead> ReadBridgeRecord(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    if (data.error().IsNotExist()) return BridgeRecordRead{};
    return base::Fail(data.error());
  }
  base::Result<BridgeRecord> record = base::DecodeJson<BridgeRecord>(*data);
  if (!record) return base::Fail(base::Wrapf(record.error(), "reading {}", path));
  return BridgeRecordRead{.record = *record, .found = true};
}

base::Status WriteBridgeRecord(const std::string& path, const BridgeRecord& record) {
  base::Result<std::string> text = base::EncodeJson(record);
  if (!text) return base::Fail(text.error());
  return atomicfile::Write(path, *text, 0600, 0700);
}

}  // namespace pelmor::host
