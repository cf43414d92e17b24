/*
 * Writes shell links by calling COM objects through their function tables by slot number.
 * NewShellLink starts COM, makes the link object, takes its property store and hands both to
 * comShellLink, whose methods convert text to wide strings and go through comObject, where each
 * HRESULT becomes a status. The result must be used and destroyed on the thread that made it,
 * because its destructor ends the COM initialisation begun there. The lookup of the all-users
 * programs folder stands apart from this.
 */
#include <fmt/format.h>

#include <utility>

#include "agent/platform/shell_link.h"
#include "base/win32.h"
// After windows.h, which it needs.
#include <objbase.h>
#include <shlobj.h>

namespace pelmor::platform {
namespace {

using base::win32::Wide;

// A COM interface pointer seen as what it is: a record whose first field points to the
// interface's table of functions, each taking the object first.
class comObject {
 public:
  comObject() = default;
  // Takes over the caller's reference without adding one; it is given back once, in release().
  explicit comObject(void* object) : object_(object) {}
  comObject(comObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // The previous pointer moves into `other`, whose destructor releases it.
  comObject& operator=(comObject&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~comObject() { release(); }

  template <typename... Args>
  base::Status call(int slot, Args... args) const {
    return FromHRESULT(raw(slot, args...));
  }
  // The function's signature is built from the argument types as deduced, so callers must pass
  // exactly the types that the slot's method takes; the compiler cannot check this. The object
  // must not be null: only the slot's range is tested.
  template <typename... Args>
  int32_t raw(int slot, Args... args) const {
    // A table has at most kComSlots slots.
    if (slot < 0 || slot >= kComSlots) return static_cast<int32_t>(E_INVALIDARG);
    using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, Args...);
    void** table = *static_cast<void***>(object_);
    return static_cast<int32_t>(reinterpret_cast<Fn>(table[slot])(object_, args...));
  }
  // QueryInterface adds a reference for the pointer it returns, so the result is released
  // independently of this object.
  base::Result<comObject> query(const IID& iid) const {
    void* out = nullptr;
    if (base::Status s = call(kUnkQueryInterface, &iid, &out); !s) return base::Fail(s.error());
    return comObject(out);
  }
  void release() {
    if (object_ == nullptr) return;
    using Fn = ULONG(STDMETHODCALLTYPE*)(void*);
    void** table = *static_cast<void***>(object_);
    (void)reinterpret_cast<Fn>(table[kUnkRelease])(object_);
    // Cleared so that the destructor does nothing after an explicit release.
    object_ = nullptr;
  }

 private:
  void* object_ = nullptr;
};

// The layout of the property store's key: a format identifier and a property number.
struct propertyKey {
  GUID format;
  DWORD id;
};

// Used with the header's constants, whose braces belong to the form that CLSIDFromString reads.
GUID guidOf(const char* text) {
  GUID guid{};
  (void)::CLSIDFromString(Wide(text).c_str(), &guid);
  return guid;
}

class comShellLink final : public ShellLink {
 public:
  comShellLink(comObject link, comObject store)
      : link_(std::move(link)), store_(std::move(store)) {}
  // In the reverse of their making, COM's initialisation last.
  ~comShellLink() override {
    // Released by hand because members are destroyed only after the destructor's body, which would
    // be after COM has been shut down.
    store_.release();
    link_.release();
    ::CoUninitialize();
  }

  base::Status SetPath(const std::string& path) override { return text(kSlSetPath, path); }
  base::Status SetArguments(const std::string& arguments) override {
    return text(kSlSetArguments, arguments);
  }
  base::Status SetWorkingDirectory(const std::string& folder) override {
    return text(kSlSetWorkingDirectory, folder);
  }
  base::Status SetIconLocation(const std::string& file, int index) override {
    const std::wstring wide = Wide(file);
    return link_.call(kSlSetIconLocation, wide.c_str(), index);
  }
  base::Status SetDescription(const std::string& description) override {
    return text(kSlSetDescription, description);
  }
  // The value is only set here; Commit must follow, and then Save, for it to reach the file.
  base::Status SetAppUserModelID(const std::string& id) override {
    const propertyKey key{guidOf(kAppUserModelIDFormat), kAppUserModelIDProperty};
    // The store reads the text during the call.
    const std::wstring wide = Wide(id);
    PropVariant value;
    value.vt = kVtLPWSTR;
    value.val = reinterpret_cast<uintptr_t>(wide.c_str());
    return store_.call(kPsSetValue, &key, &value);
  }
  base::Status Commit() override { return store_.call(kPsCommit); }
  base::Status Save(const std::string& file) override {
    // Another interface of the same link object, so it saves what the setters stored. It is held
    // for this one call.
    base::Result<comObject> persist = link_.query(guidOf(kPersistFileIID));
    if (!persist) return base::Fail(persist.error());
    const std::wstring wide = Wide(file);
    // Remembered: the saved file becomes the object's current one.
    return persist->call(kPfSave, wide.c_str(), TRUE);
  }

 private:
  base::Status text(int slot, const std::string& value) const {
    const std::wstring wide = Wide(value);
    return link_.call(slot, wide.c_str());
  }

  comObject link_;
  comObject store_;
};

}  // namespace

base::Result<std::unique_ptr<ShellLink>> NewShellLink() {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE: already initialised on this thread, and balanced all the same.
  if (FAILED(init)) return base::Fail(base::Wrapf(FromHRESULT(init).error(), "COM"));
  // For the failure paths below; once comShellLink exists, its destructor does this instead.
  auto uninitialise = [] { ::CoUninitialize(); };
  const GUID clsid = guidOf(kShellLinkCLSID), iid = guidOf(kShellLinkWIID);
  void* object = nullptr;
  const HRESULT made = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &object);
  if (FAILED(made)) {
    uninitialise();
    return base::Fail(
        base::Errorf("the shell-link object: HRESULT {:#08x}", static_cast<uint32_t>(made)));
  }
  comObject link(object);
  base::Result<comObject> store = link.query(guidOf(kPropertyStoreIID));
  if (!store) {
    // The local's own destructor would run only after COM had been uninitialised.
    link.release();
    uninitialise();
    return base::Fail(base::Wrapf(store.error(), "the shortcut's properties"));
  }
  return std::unique_ptr<ShellLink>(
      std::make_unique<comShellLink>(std::move(link), std::move(*store)));
}

base::Result<std::string> AllUsersProgramsFolder() {
  // SHGetFolderPathW is not told the buffer's size and requires MAX_PATH characters.
  wchar_t folder[MAX_PATH] = {};
  const HRESULT found =
      ::SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_CURRENT, folder);
  if (FAILED(found)) {
    return base::Fail(base::Wrapf(FromHRESULT(found).error(), "the all-users Start menu"));
  }
  return base::win32::Utf8(folder);
}

}  // namespace pelmor::platform
