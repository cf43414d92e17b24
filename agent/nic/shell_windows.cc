/*
 * Runs a command of the Network Connections folder, such as one from its context menu, on a set of
 * connections picked by display name. InvokeVerb enters COM, opens the folder and passes it to
 * invokeVerbIn, which finds the items, asks for the menu of the whole selection and invokes the
 * entry whose canonical verb matches. Functions from the shell libraries are looked up at run
 * time, and a missing one becomes an error. Guards release the COM objects, item identifiers and
 * menu on each return path.
 */
#include <map>

#include "agent/nic/windows_shell.h"
#include "agent/platform/shell_link.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::nic {
namespace {

using base::win32::SystemFunction;

// Bound on first use, so that a program that never builds a bridge loads none of the shell.
using SHParseDisplayNameFn = HRESULT WINAPI(PCWSTR name, IBindCtx* bind, PIDLIST_ABSOLUTE* pidl,
                                            SFGAOF in, SFGAOF* out);
using SHBindToObjectFn = HRESULT WINAPI(IShellFolder* parent, PCUIDLIST_RELATIVE pidl,
                                        IBindCtx* bind, REFIID riid, void** object);
using StrRetToBufWFn = HRESULT WINAPI(STRRET* str, PCUITEMID_CHILD pidl, LPWSTR buffer, UINT size);
using CreatePopupMenuFn = HMENU WINAPI();
using DestroyMenuFn = BOOL WINAPI(HMENU menu);
using GetMenuItemCountFn = int WINAPI(HMENU menu);
using GetMenuItemIDFn = UINT WINAPI(HMENU menu, int position);

SystemFunction<SHParseDisplayNameFn> shParseDisplayName(L"shell32.dll", "SHParseDisplayName");
SystemFunction<SHBindToObjectFn> shBindToObject(L"shell32.dll", "SHBindToObject");
SystemFunction<StrRetToBufWFn> strRetToBufW(L"shlwapi.dll", "StrRetToBufW");
SystemFunction<CreatePopupMenuFn> createPopupMenu(L"user32.dll", "CreatePopupMenu");
SystemFunction<DestroyMenuFn> destroyMenu(L"user32.dll", "DestroyMenu");
SystemFunction<GetMenuItemCountFn> getMenuItemCount(L"user32.dll", "GetMenuItemCount");
SystemFunction<GetMenuItemIDFn> getMenuItemID(L"user32.dll", "GetMenuItemID");

constexpr SHCONTF kFoldersAndNonFolders = SHCONTF_FOLDERS | SHCONTF_NONFOLDERS;
// Starting at 1 keeps 0 free, since GetMenuItemID does not return it for a real command. A handler
// counts from zero, so its offset is the id minus 1.
constexpr UINT kFirstCommand = 1;
constexpr UINT kLastCommand = 0x7FFF;
constexpr UINT kDisplayNameChars = 260;
constexpr UINT kVerbChars = 64;
// CMIC_MASK_NOASYNC, which mingw-w64 spells through a flag it does not define here.
constexpr DWORD kInvokeSynchronously = 0x100;
// Holds for 64-bit builds, where the handle and pointer fields take 8 bytes each; a 32-bit build
// stops here.
static_assert(sizeof(CMINVOKECOMMANDINFO) == 56);

base::Error missing(const char* function) {
  return base::Errorf("this Windows has no {}", function);
}

// The error of a failing HRESULT, "HRESULT 0x80004005".
base::Error hresultError(HRESULT hr) { return platform::FromHRESULT(hr).error(); }

// Releases a COM interface when the scope ends.
template <typename T>
struct released {
  T* object = nullptr;
  ~released() {
    if (object != nullptr) object->Release();
  }
};

// Frees item identifiers when the scope ends.
struct freedItems {
  std::vector<LPITEMIDLIST> items;
  ~freedItems() {
    for (LPITEMIDLIST item : items) ::CoTaskMemFree(item);
  }
};

}  // namespace

// Session 0 is where Windows runs services, apart from the users' desktops. A failed query answers
// false.
bool SystemShell::SessionZero() {
  DWORD session = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0;
}

base::Status SystemShell::InvokeVerb(const std::string& verb,
                                     const std::vector<std::string>& names) {
  const HRESULT entered = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE means that this thread had already entered COM in the same mode; it still needs its
  // own CoUninitialize. After any other result there must be none, so the guard is declared only
  // below this check.
  if (entered != S_OK && entered != S_FALSE) {
    return base::Fail(base::Wrapf(hresultError(entered), "COM"));
  }
  // Declared before the folder and its identifier, so it is destroyed after them: interfaces must
  // be released before the thread leaves COM.
  struct leave {
    ~leave() { ::CoUninitialize(); }
  } leave_com;
  SHParseDisplayNameFn* parse = shParseDisplayName.get();
  SHBindToObjectFn* bind = shBindToObject.get();
  if (parse == nullptr) return base::Fail(missing("SHParseDisplayName"));
  if (bind == nullptr) return base::Fail(missing("SHBindToObject"));
  freedItems folder_item;
  PIDLIST_ABSOLUTE pidl = nullptr;
  HRESULT hr = parse(internal::kConnectionsFolder, nullptr, &pidl, 0, nullptr);
  if (pidl != nullptr) folder_item.items.push_back(pidl);
  if (FAILED(hr)) {
    return base::Fail(
        base::Errorf("the Network Connections folder: {}", hresultError(hr).message()));
  }
  released<IShellFolder> folder;
  // A null parent makes the identifier count from the desktop, which fits the absolute one just
  // parsed.
  hr = bind(nullptr, pidl, nullptr, __uuidof(IShellFolder),
            reinterpret_cast<void**>(&folder.object));
  if (FAILED(hr) || folder.object == nullptr) {
    // Success without an object is reported as E_NOINTERFACE, so the message does not carry a
    // success code.
    return base::Fail(base::Errorf("opening the Network Connections folder: {}",
                                   hresultError(FAILED(hr) ? hr : E_NOINTERFACE).message()));
  }
  return internal::invokeVerbIn(*folder.object, verb, names);
}

namespace internal {

// Works on any folder handed in and borrows it without releasing it. COM must already be entered
// on the calling thread. A missing function, an unlisted name or an absent verb returns an error
// before anything is invoked.
base::Status invokeVerbIn(IShellFolder& folder, const std::string& verb,
                          const std::vector<std::string>& names) {
  StrRetToBufWFn* toText = strRetToBufW.get();
  CreatePopupMenuFn* create = createPopupMenu.get();
  DestroyMenuFn* destroy = destroyMenu.get();
  GetMenuItemCountFn* count = getMenuItemCount.get();
  GetMenuItemIDFn* idOf = getMenuItemID.get();
  if (toText == nullptr) return base::Fail(missing("StrRetToBufW"));
  if (create == nullptr || destroy == nullptr || count == nullptr || idOf == nullptr) {
    return base::Fail(missing("pop-up menus"));
  }
  const std::string joined = base::Join(names, " + ");

  released<IEnumIDList> items;
  HRESULT hr = folder.EnumObjects(nullptr, kFoldersAndNonFolders, &items.object);
  if (FAILED(hr) || items.object == nullptr) {
    return base::Fail(base::Errorf("listing Network Connections: {}",
                                   FAILED(hr) ? hresultError(hr).message() : "<nil>"));
  }
  // Owns every identifier listed, matched or not. The map and the selection below only borrow
  // these pointers, so this must live until the command has run.
  freedItems seen;
  std::map<std::string, LPITEMIDLIST> named;
  for (;;) {
    LPITEMIDLIST item = nullptr;
    ULONG fetched = 0;
    // Next answers S_FALSE at the end of the list; a failure ends the loop the same way.
    if (items.object->Next(1, &item, &fetched) != S_OK || fetched == 0) {
      if (item != nullptr) ::CoTaskMemFree(item);
      break;
    }
    seen.items.push_back(item);
    STRRET name{};
    wchar_t text[kDisplayNameChars] = {};
    // An entry whose name cannot be read is passed over. If it was a wanted one, the search below
    // reports it as not listed.
    if (FAILED(folder.GetDisplayNameOf(item, SHGDN_NORMAL, &name)) ||
        FAILED(toText(&name, item, text, kDisplayNameChars))) {
      continue;
    }
    const std::string display = base::win32::Utf8(text);
    for (const std::string& wanted : names) {
      // The match is exact, including case. If two connections show the same name, the later one
      // is kept.
      if (wanted == display) named[wanted] = item;
    }
  }
  std::vector<LPCITEMIDLIST> chosen;
  // One absent name refuses the whole request, so the verb does not run on part of the selection.
  for (const std::string& wanted : names) {
    auto it = named.find(wanted);
    if (it == named.end()) {
      return base::Fail(
          base::Errorf("Network Connections lists no connection named {}", base::Quote(wanted)));
    }
    chosen.push_back(it->second);
  }

  released<IContextMenu> menu;
  // All items go into one call, so the menu offers what applies to them together.
  hr =
      folder.GetUIObjectOf(nullptr, static_cast<UINT>(chosen.size()), chosen.data(),
                           __uuidof(IContextMenu), nullptr, reinterpret_cast<void**>(&menu.object));
  if (FAILED(hr) || menu.object == nullptr) {
    return base::Fail(base::Errorf("the commands for {}: {}", joined,
                                   hresultError(FAILED(hr) ? hr : E_NOINTERFACE).message()));
  }
  HMENU popup = create();
  if (popup == nullptr) return base::Fail(base::Error("CreatePopupMenu failed"));
  // Declared after the context menu object, so the pop-up is destroyed before that object is
  // released.
  struct destroyed {
    DestroyMenuFn* destroy;
    HMENU popup;
    ~destroyed() { destroy(popup); }
  } destroy_menu{destroy, popup};
  // The pop-up is filled but not shown; it serves only to learn which commands exist.
  hr = menu.object->QueryContextMenu(popup, 0, kFirstCommand, kLastCommand, CMF_NORMAL);
  if (FAILED(hr)) {
    return base::Fail(base::Errorf("the commands for {}: {}", joined, hresultError(hr).message()));
  }
  const std::wstring wanted = base::win32::Wide(verb);
  const int positions = count(popup);
  for (int position = 0; position < positions; ++position) {
    const UINT id = idOf(popup, position);
    // Separators give 0 and entries that open a submenu give -1. Submenus are not searched.
    if (id == 0 || id == static_cast<UINT>(-1)) continue;
    wchar_t text[kVerbChars] = {};
    // Asks for the canonical verb, which unlike the visible label does not change with the display
    // language. The id turns into an offset: 5 becomes 4. The cast is needed because the wide
    // variant shares a narrow parameter.
    if (FAILED(menu.object->GetCommandString(id - 1, GCS_VERBW, nullptr,
                                             reinterpret_cast<LPSTR>(text), kVerbChars))) {
      continue;
    }
    // Ends the text even if a handler filled all 64 characters.
    text[kVerbChars - 1] = L'\0';
    if (std::wstring_view(text) != wanted) continue;
    CMINVOKECOMMANDINFO invoke{};
    invoke.cbSize = sizeof invoke;
    // Asks the handler to finish before it returns, because the items are freed and COM is left
    // soon afterwards.
    invoke.fMask = kInvokeSynchronously;
    // An offset in place of a verb string: the number travels in the low word of the pointer.
    invoke.lpVerb = MAKEINTRESOURCEA(id - 1);
    invoke.nShow = SW_SHOWNORMAL;
    hr = menu.object->InvokeCommand(&invoke);
    if (FAILED(hr)) {
      return base::Fail(
          base::Errorf("{} on {}: {}", base::Quote(verb), joined, hresultError(hr).message()));
    }
    return {};
  }
  // Reached when no entry of the menu carries the verb, which is also the case for an empty menu.
  return base::Fail(base::Errorf("Windows offers no {} for {}", base::Quote(verb), joined));
}

}  // namespace internal

}  // namespace pelmor::nic
