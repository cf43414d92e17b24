// clang-format off
#include "base/win32_sockets.h"
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <mutex>

#include "agent/nic/inventory.h"
#include "agent/nic/windows_inventory.h"

namespace pelmor::nic {
namespace {

using base::win32::SystemFunction;
using base::win32::Utf8;

// The level of GetIfEntry2Ex that leaves the statistics out; mingw-w64 declares neither the call
// nor its levels.
constexpr int kIfEntryWithoutStatistics = 2;
using GetIfEntry2ExFn = NETIO_STATUS WINAPI(int level, MIB_IF_ROW2* row);
using GetIfStackTableFn = NETIO_STATUS WINAPI(MIB_IFSTACK_TABLE** table);
using GetIpInterfaceEntryFn = NETIO_STATUS WINAPI(MIB_IPINTERFACE_ROW* row);
using SendARPFn = DWORD WINAPI(ULONG dest, ULONG src, void* mac, ULONG* length);

// Bound on first use: Wine and some Windows builds lack the stack table and the interface entry.
SystemFunction<GetIfEntry2ExFn> getIfEntry2Ex(L"iphlpapi.dll", "GetIfEntry2Ex");
SystemFunction<GetIfStackTableFn> getIfStackTable(L"iphlpapi.dll", "GetIfStackTable");
SystemFunction<GetIpInterfaceEntryFn> getIpInterfaceEntry(L"iphlpapi.dll", "GetIpInterfaceEntry");
SystemFunction<SendARPFn> sendARP(L"iphlpapi.dll", "SendARP");

// 16 KiB as a first guess; a longer list costs a second call with the size the system asks for.
constexpr uint32_t kInitialBuffer = 0x4000;
// The list can grow between two calls, so one retry may not be enough, and the limit keeps the
// loop finite.
constexpr int kAdaptersCalls = 3;

// The IP interface row of `index` without statistics, or false.
bool ifRow(uint32_t index, MIB_IF_ROW2& row) {
  GetIfEntry2ExFn* call = getIfEntry2Ex.get();
  if (call == nullptr) return false;
  // The zeroed LUID makes the system look the row up by index. Callers pass an uninitialised row,
  // which stays so when the call is not available; they must test the result before reading it.
  row = MIB_IF_ROW2{};
  row.InterfaceIndex = index;
  return call(kIfEntryWithoutStatistics, &row) == NO_ERROR;
}

// A row that cannot be read counts as no filter, so the adapter stays an ordinary one.
bool isFilter(uint32_t index) {
  MIB_IF_ROW2 row;
  return ifRow(index, row) && row.InterfaceAndOperStatusFlags.FilterInterface;
}

// Lower-case hexadecimal digits without separators, at most 8 bytes of them.
std::string hexOf(const unsigned char* bytes, unsigned long length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The reported length is capped at the size of the callers' eight-byte arrays.
  for (unsigned long i = 0; i < std::min(length, 8ul); ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0xf];
  }
  return hex;
}

IPv4 ipv4Of(const IN_ADDR& addr) {
  IPv4 ip;
  std::memcpy(ip.bytes.data(), &addr, 4);
  return ip;
}

// Each entry of one read of the adapters list with `flags`.
void eachAdapter(uint32_t flags, const std::function<void(const IP_ADAPTER_ADDRESSES&)>& visit) {
  // The result is dropped: after a failed read nothing is visited, and callers see an empty list.
  internal::readAdaptersList(
      [flags](void* buffer, uint32_t* size) {
        ULONG length = *size;
        ULONG status = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                              static_cast<IP_ADAPTER_ADDRESSES*>(buffer), &length);
        *size = length;
        return static_cast<uint32_t>(status);
      },
      [&visit](const void* first) {
        // The entries and their strings live in the reader's buffer, so a visitor has to copy what
        // it keeps.
        for (auto* e = static_cast<const IP_ADAPTER_ADDRESSES*>(first); e != nullptr; e = e->Next) {
          visit(*e);
        }
      });
}

// The filter flag is not part of the address list, which is why each entry costs one more
// interface query.
std::vector<Adapter> listAdapters(uint32_t flags) {
  std::vector<Adapter> list;
  eachAdapter(flags, [&list](const IP_ADAPTER_ADDRESSES& e) {
    list.push_back(internal::adapterOf(&e, isFilter(e.IfIndex)));
  });
  return list;
}

// The process's one registration of interface changes: Windows may call back until the process
// ends, so the state is never destroyed.
struct linkWatch {
  std::once_flag once;
  // Room for one signal, so a burst of changes leaves a single one waiting.
  std::shared_ptr<LinkChangeQueue> queue = std::make_shared<LinkChangeQueue>(1);
  // The outcome of the one registration, success or failure, handed to every caller.
  base::Result<std::shared_ptr<LinkChangeQueue>> answer;
  HANDLE handle = nullptr;
};

linkWatch& processLinkWatch() {
  static linkWatch* watch = new linkWatch;
  return *watch;
}

// Windows calls this on a thread of its own. The arguments are dropped, so a receiver learns only
// that something changed and has to list the adapters again.
VOID WINAPI onInterfaceChange(PVOID, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  internal::noteLinkChange();
}

}  // namespace

namespace internal {

// Calls `entries` at most once, and only after a successful read. The pointer is valid just for
// that call, since the buffer is local.
bool readAdaptersList(const AdaptersCall& call, const std::function<void(const void*)>& entries) {
  uint32_t size = kInitialBuffer;
  for (int i = 0; i < kAdaptersCalls; ++i) {
    // Eight-byte units: the records hold 64-bit fields.
    std::vector<uint64_t> buffer((size + 7) / 8);
    // `size` goes in as the room available and comes back as the room needed. If 0x8001 bytes are
    // asked for, the next round rounds up to 4097 units, or 32776 bytes.
    uint32_t status = call(buffer.data(), &size);
    if (status == ERROR_BUFFER_OVERFLOW) continue;
    // Only a short buffer is worth a retry; other errors, an empty list among them, end the read
    // at once.
    if (status != NO_ERROR) return false;
    entries(buffer.data());
    return true;
  }
  return false;
}

// `entry` must point to an IP_ADAPTER_ADDRESSES. Null strings become empty ones.
Adapter adapterOf(const void* entry, bool filter) {
  const auto& e = *static_cast<const IP_ADAPTER_ADDRESSES*>(entry);
  Adapter a;
  a.index = e.IfIndex;
  a.name = e.FriendlyName != nullptr ? Utf8(e.FriendlyName) : "";
  a.if_type = e.IfType;
  a.up = e.OperStatus == IfOperStatusUp;
  // Either IP version is enough.
  a.ip_bound = (e.Flags & (IP_ADAPTER_IPV4_ENABLED | IP_ADAPTER_IPV6_ENABLED)) != 0;
  a.desc = e.Description != nullptr ? Utf8(e.Description) : "";
  a.filter = filter;
  // The presence of a DHCPv4 server address is the sign of a lease.
  a.leased = e.Dhcpv4Server.lpSockaddr != nullptr;
  a.guid = e.AdapterName != nullptr ? e.AdapterName : "";
  a.mac = hexOf(e.PhysicalAddress, e.PhysicalAddressLength);
  // Reads the description set above, so it has to come after it.
  a.tap = a.desc.starts_with(kTapDescPrefix);
  return a;
}

// Works before LinkChanges too, because the queue is created together with the watch.
void noteLinkChange() { processLinkWatch().queue->Post({}); }

}  // namespace internal

std::vector<Adapter> WindowsInventory::Adapters() {
  return listAdapters(internal::kAdaptersFlags | internal::kIncludeAllInterfaces);
}

std::vector<Adapter> WindowsInventory::OrdinaryAdapters() {
  return listAdapters(internal::kAdaptersFlags);
}

std::vector<StackRow> WindowsInventory::Stack() {
  std::vector<StackRow> rows;
  GetIfStackTableFn* call = getIfStackTable.get();
  MIB_IFSTACK_TABLE* table = nullptr;
  if (call == nullptr || call(&table) != NO_ERROR || table == nullptr) return rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    // Higher first, then lower: the order in which the search for a master reads a row.
    rows.push_back(
        {table->Table[i].HigherLayerInterfaceIndex, table->Table[i].LowerLayerInterfaceIndex});
  }
  ::FreeMibTable(table);
  return rows;
}

std::string WindowsInventory::ComponentID(const std::string& guid) {
  const auto root = registry::RegistryRoot::kLocalMachine;
  base::Result<std::vector<std::string>> subkeys = registry_->Subkeys(root, kAdapterClassKey);
  if (!subkeys) return {};
  for (const std::string& subkey : *subkeys) {
    const std::string path = std::string(kAdapterClassKey) + "\\" + subkey;
    auto text = [&](const char* name) {
      base::Result<registry::RegistryValue> value = registry_->Read(root, path, name);
      // A missing value reads as empty, so subkeys that describe no adapter are passed over below.
      return value ? value->text : std::string();
    };
    const std::string instance = text("NetCfgInstanceId");
    // Without the empty check, an empty GUID would match an entry that has no instance. The first
    // match ends the search, even if it has no ComponentId.
    if (!instance.empty() && equalFold(instance, guid)) return text("ComponentId");
  }
  return {};
}

// An adapter without a class key entry has an empty ID and so is no bridge.
bool WindowsInventory::IsBridgeDevice(const Adapter& adapter) {
  return equalFold(ComponentID(adapter.guid), kBridgeComponentID);
}

// False also when the row cannot be read, so without GetIfEntry2Ex no adapter counts as hardware.
bool WindowsInventory::IsHardware(const Adapter& adapter) {
  MIB_IF_ROW2 row;
  return ifRow(adapter.index, row) && row.InterfaceAndOperStatusFlags.HardwareInterface;
}

uint64_t WindowsInventory::SpeedOf(const Adapter& adapter) {
  MIB_IF_ROW2 row;
  if (!ifRow(adapter.index, row)) return 0;
  // The two directions can differ; the faster one counts. Zero stands for unknown.
  return std::max<uint64_t>(row.TransmitLinkSpeed, row.ReceiveLinkSpeed);
}

std::vector<IPv4Prefix> WindowsInventory::Prefixes4(const Adapter& adapter) {
  std::vector<IPv4Prefix> prefixes;
  bool seen = false;
  // The same flags as in Adapters, so that an interface listed there is found again here.
  eachAdapter(internal::kAdaptersFlags | internal::kIncludeAllInterfaces,
              [&](const IP_ADAPTER_ADDRESSES& e) {
                // The walk cannot be stopped early, so `seen` makes it ignore the entries after
                // the match.
                if (seen || e.IfIndex != adapter.index) return;
                seen = true;
                for (auto* u = e.FirstUnicastAddress; u != nullptr; u = u->Next) {
                  const SOCKADDR* sa = u->Address.lpSockaddr;
                  if (sa == nullptr || sa->sa_family != AF_INET) continue;
                  prefixes.push_back({ipv4Of(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr),
                                      u->OnLinkPrefixLength});
                }
              });
  return prefixes;
}

std::vector<Route4> WindowsInventory::Routes4() {
  std::vector<Route4> routes;
  MIB_IPFORWARD_TABLE2* table = nullptr;
  // Asking for AF_INET alone is what makes reading the Ipv4 members below valid.
  if (::GetIpForwardTable2(AF_INET, &table) != NO_ERROR || table == nullptr) return routes;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    routes.push_back({.index = row.InterfaceIndex,
                      .dst = {ipv4Of(row.DestinationPrefix.Prefix.Ipv4.sin_addr),
                              row.DestinationPrefix.PrefixLength},
                      .next_hop = ipv4Of(row.NextHop.Ipv4.sin_addr),
                      .metric = row.Metric});
  }
  ::FreeMibTable(table);
  return routes;
}

uint32_t WindowsInventory::InterfaceMetric(uint32_t index) {
  GetIpInterfaceEntryFn* call = getIpInterfaceEntry.get();
  if (call == nullptr) return 0;
  MIB_IPINTERFACE_ROW row{};
  // An interface has a separate metric for each IP version, so the family is part of the key.
  row.Family = AF_INET;
  row.InterfaceIndex = index;
  return call(&row) == NO_ERROR ? row.Metric : 0;
}

// The call blocks until the system answers, and the context does not interrupt it. The adapter is
// not used either: a source of 0 leaves the choice of interface to Windows.
std::string WindowsInventory::NeighbourMAC(const base::Context&, const Adapter&, const IPv4& ip) {
  SendARPFn* call = sendARP.get();
  if (call == nullptr) return {};
  ULONG dest = 0;
  std::memcpy(&dest, ip.bytes.data(), 4);
  unsigned char mac[8] = {};
  // In: the room in `mac`; out: the number of bytes written.
  ULONG length = sizeof mac;
  if (call(dest, 0, mac, &length) != NO_ERROR || length == 0) return {};
  return colonMAC(hexOf(mac, length));
}

base::Result<std::shared_ptr<LinkChangeQueue>> WindowsInventory::LinkChanges() {
  linkWatch& watch = processLinkWatch();
  // Concurrent callers wait here until the answer is set. A failure is final: the lambda returns
  // normally, so the flag is spent and later calls get the same error.
  std::call_once(watch.once, [&watch] {
    NETIO_STATUS status =
        ::NotifyIpInterfaceChange(AF_UNSPEC, onInterfaceChange, nullptr, FALSE, &watch.handle);
    if (status != NO_ERROR) {
      watch.answer =
          base::Fail(base::Wrapf(base::win32::ErrorOf(status, {}), "NotifyIpInterfaceChange"));
      return;
    }
    watch.answer = watch.queue;
  });
  return watch.answer;
}

}  // namespace pelmor::nic
