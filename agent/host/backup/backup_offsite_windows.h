// The Windows half of the off-site probe, exposed for its tests (Windows only).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pelmor::host::internal {

// The Cloud Files service's records, as cldapi.dll fills them.
inline constexpr int kCfSyncRootInfoProvider = 2;
inline constexpr int kCfPlaceholderInfoBasic = 0;
inline constexpr int kCfInSyncStateInSync = 1;
inline constexpr int kCfMaxProviderNameLength = 255;
inline constexpr int kCfMaxFileIdentityLength = 4096;
inline constexpr size_t kCfSyncRootProviderInfoSize = 1028;
inline constexpr size_t kCfPlaceholderBasicInfoSize = 4128;

inline constexpr base::Sentinel kErrNotUploaded{"not uploaded yet"};

// A Win32 error wrapped in an HRESULT (0x8007xxxx) as the system's error of that number, with
// the system's own text; any other as "HRESULT %#x".
base::Error hresult(int32_t hr);

// The sync client whose folder holds `folder` (its sync root's provider name).
base::Result<std::string> syncProvider(const std::string& folder);
// None when the client reports `path` uploaded (in sync); kErrNotUploaded when not.
base::Status inSync(const std::string& path);

}  // namespace pelmor::host::internal
