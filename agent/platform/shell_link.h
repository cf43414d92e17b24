// A Windows shell link (.lnk) as the shell's own objects write it: the link object's setters, its
// property store for the application identity, and its persist-file save. The Windows layer calls
// them through their interface tables (the slots below); writeShortcut drives them in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace pelmor::platform {

// Interface-table slots of the calls used.
inline constexpr int kUnkQueryInterface = 0;
inline constexpr int kUnkRelease = 2;
inline constexpr int kSlSetDescription = 7;
inline constexpr int kSlSetWorkingDirectory = 9;
inline constexpr int kSlSetArguments = 11;
inline constexpr int kSlSetIconLocation = 17;
inline constexpr int kSlSetPath = 20;
inline constexpr int kPsSetValue = 6;
inline constexpr int kPsCommit = 7;
inline constexpr int kPfSave = 6;
// A table has at most this many slots.
inline constexpr int kComSlots = 32;

inline constexpr char kShellLinkCLSID[] = "{00021401-0000-0000-C000-000000000046}";
inline constexpr char kShellLinkWIID[] = "{000214F9-0000-0000-C000-000000000046}";
inline constexpr char kPropertyStoreIID[] = "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}";
inline constexpr char kPersistFileIID[] = "{0000010B-0000-0000-C000-000000000046}";
inline constexpr char kAppUserModelIDFormat[] = "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}";
inline constexpr uint32_t kAppUserModelIDProperty = 5;

// The property value handed to the store: a wide-text pointer.
inline constexpr uint16_t kVtLPWSTR = 31;
struct PropVariant {
  uint16_t vt = 0;
  uint16_t reserved[3] = {0, 0, 0};
  uintptr_t val = 0;  // the zero-terminated UTF-16 text
  uintptr_t pad = 0;
};
static_assert(sizeof(PropVariant) == 8 + 2 * sizeof(uintptr_t));

// "HRESULT %#08x" for a failing result (negative as a 32-bit signed number).
base::Status FromHRESULT(int32_t hr);

// One shell link object, released when destroyed.
class ShellLink {
 public:
  virtual ~ShellLink() = default;
  virtual base::Status SetPath(const std::string& path) = 0;
  virtual base::Status SetArguments(const std::string& arguments) = 0;
  virtual base::Status SetWorkingDirectory(const std::string& folder) = 0;
  virtual base::Status SetIconLocation(const std::string& file, int index) = 0;
  virtual base::Status SetDescription(const std::string& description) = 0;
  // The property store's value, set and committed; "the shortcut's properties: %w" when the
  // store cannot be had or committed.
  virtual base::Status SetAppUserModelID(const std::string& id) = 0;
  virtual base::Status Commit() = 0;
  // Saves to `file`, which becomes the object's current file.
  virtual base::Status Save(const std::string& file) = 0;
};

// The shell's link object on this thread, which must make every call on it (COM apartments
// belong to threads): COM initialised as a single-threaded apartment ("COM: %w"; already being so
// counts), the object made ("the shell-link object: HRESULT %#08x") and its property store taken
// ("the shortcut's properties: %w"). Everything is released, and COM uninitialised, when it goes.
// Windows only.
base::Result<std::unique_ptr<ShellLink>> NewShellLink();

// The all-users Start menu's programs folder, where the install's entry goes ("the all-users
// Start menu: %w"). Windows only.
base::Result<std::string> AllUsersProgramsFolder();

}  // namespace pelmor::platform
