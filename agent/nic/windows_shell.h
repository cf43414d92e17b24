// The answers only Windows' own calls give to the link tool: the session of the process, and a
// verb of the Network Connections shell folder run through its COM objects in a single-threaded
// apartment of the calling thread (the bounded task of ShellVerbs).
#pragma once

// clang-format off
#include "base/win32.h"
#include <objbase.h>
#include <shlobj.h>
// clang-format on

#include <string>
#include <vector>

#include "agent/nic/windows_link_tool.h"

namespace pelmor::nic {

class SystemShell final : public WindowsShell {
 public:
  bool SessionZero() override;
  // The folder's items of these names, in this order, and the command of their common context
  // menu whose verb is `verb` ("createbridge", "addtobridge", "removefrombridge"), invoked
  // synchronously.
  base::Status InvokeVerb(const std::string& verb, const std::vector<std::string>& names) override;
};

namespace internal {

// The Network Connections folder's parsing name (its class identifier).
inline constexpr wchar_t kConnectionsFolder[] = L"::{7007ACC7-3202-11D1-AAD2-00805FC1270E}";

// The verb on the items of a folder already bound: what InvokeVerb does once the folder is open.
base::Status invokeVerbIn(IShellFolder& folder, const std::string& verb,
                          const std::vector<std::string>& names);

}  // namespace internal

}  // namespace pelmor::nic
