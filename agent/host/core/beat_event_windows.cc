// clang-format off
#include "base/win32.h"
#include <sddl.h>
// clang-format on

#include <cerrno>

#include "agent/host/core/named_beat_event.h"

namespace pelmor::host {
namespace {

class namedBeatEvent final : public BeatEvent {
 public:
  explicit namedBeatEvent(base::win32::UniqueHandle event) : event_(std::move(event)) {}

  base::Status Signal() override {
    if (::SetEvent(event_.get())) return {};
    return base::Fail(base::win32::LastError("signal the beat event"));
  }

  base::Result<bool> TryWait() override {
    // The event is made auto-reset, so a wait that succeeds has already cleared it.
    switch (::WaitForSingleObject(event_.get(), 0)) {
      case WAIT_OBJECT_0:
        return true;
      case WAIT_TIMEOUT:
        return false;
      default:
        return base::Fail(base::win32::LastError("wait on the beat event"));
    }
  }

 private:
  base::win32::UniqueHandle event_;
};

}  // namespace

base::Result<std::unique_ptr<BeatEvent>> OpenNamedBeatEvent(const std::string& name) {
  // The wide name is passed as a C string, which would end at the NUL and name a different event.
  if (name.find('\0') != std::string::npos) return base::Fail(base::Error::FromErrno(EINVAL));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          base::win32::Wide(kBeatEventSddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return base::Fail(base::win32::LastError({}));
  }
  // The last FALSE keeps child processes from inheriting the handle. The descriptor applies only
  // when the call creates the event; an existing one keeps its own.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // An event that exists already is opened: the warden's call meets the agent's event, or the
  // agent's the warden's.
  base::win32::UniqueHandle event(
      ::CreateEventW(&attributes, FALSE, FALSE, base::win32::Wide(name).c_str()));
  // Saved at once, because LocalFree may overwrite the thread's last error.
  const DWORD code = ::GetLastError();
  ::LocalFree(descriptor);
  // Success is judged by the handle, not the code: opening an existing event gives a valid handle
  // together with ERROR_ALREADY_EXISTS.
  if (!event.valid()) return base::Fail(base::win32::ErrorOf(code, {}));
  return std::make_unique<namedBeatEvent>(std::move(event));
}

// The name is machine-wide, so the path has no part in it.
base::Result<std::unique_ptr<BeatEvent>> OpenBeatEvent(const std::string&) {
  return OpenNamedBeatEvent(std::string(kBeatEventName));
}

}  // namespace pelmor::host
