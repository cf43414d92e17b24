/*
 * Checks how a named command of the Network Connections folder is found and invoked, by running
 * internal::invokeVerbIn over COM objects held in memory. The fake folder hands out an enumerator,
 * turns item identifiers back into names and builds a context menu; folder and menu write to one
 * Record, which a test reads after the call. Answers such as enum_answer have to be set before
 * that call. The last test goes through SystemShell to the real folder instead.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent/nic/windows_shell.h"
#include "base/win32.h"

namespace pelmor::nic {
namespace {

// A menu command of the fake context menu: its offset from the first command and its verb ("":
// GetCommandString fails for it).
struct Command {
  // Relative to the first ID that QueryContextMenu is given: the menu item's ID is first + offset,
  // while InvokeCommand and GetCommandString take the bare offset.
  UINT offset;
  std::wstring verb;
};

// What the fake objects were asked.
struct Record {
  std::vector<std::vector<int>> menu_items;  // the items of each GetUIObjectOf, in order
  std::vector<CMINVOKECOMMANDINFO> invoked;
  std::vector<std::string> invoked_verbs;
};

// Every item identifier carries its item's position in the folder.
LPITEMIDLIST itemOf(int position) {
  // Two bytes of length, four of position and two zero bytes that end the list: 8 bytes, of which
  // cb counts the first 6, itself included.
  const UINT size = sizeof(USHORT) + sizeof(int) + sizeof(USHORT);
  // The receiver of an item identifier frees it with CoTaskMemFree, so it has to come from the COM
  // task allocator.
  auto* bytes = static_cast<BYTE*>(::CoTaskMemAlloc(size));
  std::memset(bytes, 0, size);
  const USHORT cb = sizeof(USHORT) + sizeof(int);
  std::memcpy(bytes, &cb, sizeof cb);
  std::memcpy(bytes + sizeof(USHORT), &position, sizeof position);
  return reinterpret_cast<LPITEMIDLIST>(bytes);
}

int positionOf(PCUITEMID_CHILD item) {
  int position = 0;
  // The position starts at byte 2, which is not aligned for an int, hence the copy. The identifier
  // must be one made by itemOf.
  std::memcpy(&position, reinterpret_cast<const BYTE*>(item) + sizeof(USHORT), sizeof position);
  return position;
}

// The COM objects are owned by the test; their reference counts are not kept.
template <typename Interface>
class fakeUnknown : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

class fakeMenu final : public fakeUnknown<IContextMenu> {
 public:
  fakeMenu(Record& record, std::vector<Command> commands, HRESULT invoke_answer)
      : record_(record), commands_(std::move(commands)), invoke_answer_(invoke_answer) {}

  // A separator and a submenu around the commands, as the shell's menus have them.
  HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT, UINT first, UINT, UINT) override {
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(::CreatePopupMenu()), L"More");
    UINT last = 0;
    for (const Command& c : commands_) {
      ::AppendMenuW(menu, MF_STRING, first + c.offset, c.verb.c_str());
      last = std::max(last, c.offset);
    }
    // The shell's convention: the code part of the result is the largest offset plus one, here 7 +
    // 1 = 8, not the number of items added.
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, last + 1);
  }
  HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* info) override {
    record_.invoked.push_back(*info);
    for (const Command& c : commands_) {
      // The verb arrives as a number in the pointer's place. A pointer to a verb's text would
      // match no offset and leave invoked_verbs one entry short of invoked.
      if (c.offset == reinterpret_cast<UINT_PTR>(info->lpVerb)) {
        record_.invoked_verbs.push_back(base::win32::Utf8(c.verb));
      }
    }
    return invoke_answer_;
  }
  HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR offset, UINT kind, UINT*, CHAR* name,
                                             UINT size) override {
    for (const Command& c : commands_) {
      // The command at offset 5 has no verb and lies between createbridge at 3 and
      // removefrombridge at 7, so a search that gave up at the first failure would miss one of
      // them from either end.
      if (c.offset != offset || c.verb.empty() || kind != GCS_VERBW) continue;
      // The interface declares name as CHAR* for both kinds of text; with GCS_VERBW it holds wide
      // characters, and size counts characters, not bytes.
      wcsncpy(reinterpret_cast<wchar_t*>(name), c.verb.c_str(), size);
      return S_OK;
    }
    return E_INVALIDARG;
  }

 private:
  Record& record_;
  std::vector<Command> commands_;
  HRESULT invoke_answer_;
};

class fakeItems final : public fakeUnknown<IEnumIDList> {
 public:
  explicit fakeItems(int count) : count_(count) {}
  // Hands out one item per call, however many are asked for, and the caller owns it. The end is
  // S_FALSE with a count of 0, at once for an empty folder; there is no way back, as Reset is
  // refused.
  HRESULT STDMETHODCALLTYPE Next(ULONG, PITEMID_CHILD* item, ULONG* fetched) override {
    if (next_ == count_) {
      *fetched = 0;
      return S_FALSE;
    }
    *item = itemOf(next_++);
    *fetched = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumIDList**) override { return E_NOTIMPL; }

 private:
  int count_;
  int next_ = 0;
};

// The folder lists its items by display name; an empty name fails GetDisplayNameOf.
class fakeFolder final : public fakeUnknown<IShellFolder> {
 public:
  explicit fakeFolder(std::vector<std::wstring> names) : names_(std::move(names)), items_(0) {}

  Record record;
  HRESULT enum_answer = S_OK;
  bool enum_gives_nothing = false;
  HRESULT menu_answer = S_OK;
  HRESULT invoke_answer = S_OK;

  HRESULT STDMETHODCALLTYPE ParseDisplayName(HWND, IBindCtx*, LPWSTR, ULONG*, PIDLIST_RELATIVE*,
                                             ULONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnumObjects(HWND window, SHCONTF flags, IEnumIDList** list) override {
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(flags, 96u);
    items_ = fakeItems(static_cast<int>(names_.size()));
    *list = enum_gives_nothing || FAILED(enum_answer) ? nullptr : &items_;
    return enum_answer;
  }
  HRESULT STDMETHODCALLTYPE BindToObject(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BindToStorage(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CompareIDs(LPARAM, PCUIDLIST_RELATIVE, PCUIDLIST_RELATIVE) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateViewObject(HWND, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAttributesOf(UINT, PCUITEMID_CHILD_ARRAY, SFGAOF*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetUIObjectOf(HWND window, UINT count, PCUITEMID_CHILD_ARRAY items,
                                          REFIID riid, UINT*, void** object) override {
    EXPECT_EQ(window, nullptr);
    EXPECT_TRUE(IsEqualIID(riid, __uuidof(IContextMenu)));
    std::vector<int> positions;
    for (UINT i = 0; i < count; ++i) positions.push_back(positionOf(items[i]));
    // Recorded before the answer, so a request that fails with menu_answer still counts as a menu
    // asked for.
    record.menu_items.push_back(positions);
    menu_.emplace(record, commands_, invoke_answer);
    *object = FAILED(menu_answer) ? nullptr : static_cast<IContextMenu*>(&*menu_);
    return menu_answer;
  }
  HRESULT STDMETHODCALLTYPE GetDisplayNameOf(PCUITEMID_CHILD item, SHGDNF flags,
                                             STRRET* name) override {
    EXPECT_EQ(flags, SHGDN_NORMAL);
    const std::wstring& text = names_[positionOf(item)];
    if (text.empty()) return E_FAIL;
    // The terminator is copied too: L"Wi-Fi" has 5 characters and takes 12 bytes with Windows'
    // two-byte wchar_t.
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    name->uType = STRRET_WSTR;
    // Whoever reads a STRRET_WSTR result frees the text, so it gets a copy and not a pointer into
    // names_.
    name->pOleStr = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    std::memcpy(name->pOleStr, text.c_str(), bytes);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetNameOf(HWND, PCUITEMID_CHILD, LPCWSTR, SHGDNF,
                                      PITEMID_CHILD*) override {
    return E_NOTIMPL;
  }

 private:
  std::vector<std::wstring> names_;
  // The gaps make offsets differ from positions in the menu: behind the separator and the submenu,
  // removefrombridge stands at position 5 but has offset 7.
  std::vector<Command> commands_ = {
      {0, L"properties"}, {3, L"createbridge"}, {5, L""}, {7, L"removefrombridge"}};
  std::optional<fakeMenu> menu_;
  fakeItems items_;
};

// The item without a readable name stands second, so finding those behind it takes a listing that
// goes on past a failed GetDisplayNameOf.
const std::vector<std::wstring> kItems = {L"Ethernet", L"", L"Pelmor guest link", L"Wi-Fi",
                                          L"Ethernet 2"};

TEST(ConnectionsFolderTest, TheNamedItemsGetTheVerbsCommandInTheirOrder) {
  fakeFolder folder(kItems);
  ASSERT_TRUE(internal::invokeVerbIn(folder, "createbridge", {"Pelmor guest link", "Ethernet"}));
  ASSERT_EQ(folder.record.menu_items.size(), 1u);
  // The order of the names asked for, not of the folder: it lists Ethernet at 0 before the guest
  // link at 2.
  EXPECT_EQ(folder.record.menu_items[0], (std::vector<int>{2, 0}));
  ASSERT_EQ(folder.record.invoked.size(), 1u);
  const CMINVOKECOMMANDINFO& info = folder.record.invoked[0];
  EXPECT_EQ(info.cbSize, 56u);
  EXPECT_EQ(info.fMask, 256u);
  EXPECT_EQ(info.hwnd, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT_PTR>(info.lpVerb), 3u);
  EXPECT_EQ(info.lpParameters, nullptr);
  EXPECT_EQ(info.lpDirectory, nullptr);
  EXPECT_EQ(info.nShow, 1);
  EXPECT_EQ(info.dwHotKey, 0u);
  EXPECT_EQ(info.hIcon, nullptr);
  EXPECT_EQ(folder.record.invoked_verbs, std::vector<std::string>{"createbridge"});
}

TEST(ConnectionsFolderTest, OneConnectionAndTheLaterOfTwoItemsOfOneName) {
  fakeFolder folder({L"Ethernet", L"Wi-Fi", L"Ethernet"});
  ASSERT_TRUE(internal::invokeVerbIn(folder, "removefrombridge", {"Ethernet"}));
  EXPECT_EQ(folder.record.menu_items, (std::vector<std::vector<int>>{{2}}));
  ASSERT_EQ(folder.record.invoked.size(), 1u);
  EXPECT_EQ(reinterpret_cast<UINT_PTR>(folder.record.invoked[0].lpVerb), 7u);
}

TEST(ConnectionsFolderTest, RefusalsNameWhatWasMissing) {
  struct Case {
    std::string verb;
    std::vector<std::string> names;
    std::string error;
    // Tells the two refusals apart: a missing connection is found before GetUIObjectOf is called,
    // a missing verb needs the menu first.
    bool menu_built;
  };
  // The first case also shows that names are compared with case: the folder has "Ethernet 2", and
  // of the two names only the one not found is reported.
  const Case cases[] = {
      {"createbridge",
       {"Ethernet", "ethernet 2"},
       "Network Connections lists no connection named \"ethernet 2\"",
       false},
      // An item whose display name cannot be read is never matched.
      {"createbridge", {""}, "Network Connections lists no connection named \"\"", false},
      {"addtobridge",
       {"Pelmor guest link", "Ethernet"},
       "Windows offers no \"addtobridge\" for Pelmor guest link + Ethernet",
       true},
      // Verbs are matched exactly.
      {"CreateBridge", {"Wi-Fi"}, "Windows offers no \"CreateBridge\" for Wi-Fi", true},
  };
  for (const Case& c : cases) {
    fakeFolder folder(kItems);
    base::Status got = internal::invokeVerbIn(folder, c.verb, c.names);
    ASSERT_FALSE(got) << c.verb;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(folder.record.menu_items.empty(), !c.menu_built) << c.error;
    EXPECT_TRUE(folder.record.invoked.empty());
  }
}

TEST(ConnectionsFolderTest, FailingCallsSayWhichStepFailed) {
  {
    fakeFolder folder(kItems);
    folder.enum_answer = E_ACCESSDENIED;
    EXPECT_EQ(internal::invokeVerbIn(folder, "createbridge", {"Ethernet"}).error().message(),
              "listing Network Connections: HRESULT 0x80070005");
  }
  {
    fakeFolder folder(kItems);
    // No failing HRESULT exists to report here, so the message carries <nil> in its place.
    folder.enum_gives_nothing = true;
    EXPECT_EQ(internal::invokeVerbIn(folder, "createbridge", {"Ethernet"}).error().message(),
              "listing Network Connections: <nil>");
  }
  {
    fakeFolder folder(kItems);
    // Fails after both names were found; the message joins them with " + " in the order asked for,
    // not the folder's.
    folder.menu_answer = E_FAIL;
    EXPECT_EQ(
        internal::invokeVerbIn(folder, "createbridge", {"Wi-Fi", "Ethernet"}).error().message(),
        "the commands for Wi-Fi + Ethernet: HRESULT 0x80004005");
  }
  {
    fakeFolder folder(kItems);
    folder.invoke_answer = E_FAIL;
    EXPECT_EQ(
        internal::invokeVerbIn(folder, "createbridge", {"Wi-Fi", "Ethernet"}).error().message(),
        "\"createbridge\" on Wi-Fi + Ethernet: HRESULT 0x80004005");
  }
}

// Wine's shell parses and opens the Network Connections folder, which lists no connection there;
// connections of this process's own names are on no PC: the verb fails before any menu is asked
// for. Twice on one thread, as COM is entered and left by each call.
TEST(ConnectionsFolderTest, AConnectionTheFolderDoesNotListIsRefused) {
  SystemShell shell;
  const std::string absent = fmt::format("pelmor-test-{} link", ::GetCurrentProcessId());
  for (int i = 0; i < 2; ++i) {
    base::Status got = shell.InvokeVerb("createbridge", {absent, absent + " 2"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "Network Connections lists no connection named \"" + absent + "\"");
  }
  // Wine runs its programs in session 1, as a signed-in user's are.
  EXPECT_FALSE(shell.SessionZero());
}

}  // namespace
}  // namespace pelmor::nic
