// Dumps of the kernel's routing tables over rtnetlink, read through libmnl so that every
// attribute is bounds-checked before it is used.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace pelmor::nic::internal {

// One rtnetlink socket for a run of dumps, opened on first use in the network namespace of the
// thread that uses it first, and opened again after a failed dump. Thread-safe: dumps take turns.
class NetlinkSocket {
 public:
  NetlinkSocket() = default;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  // 32-bit attributes of a request.
  using U32Attrs = std::vector<std::pair<uint16_t, uint32_t>>;

  // Sends one dump request (`type`, with `header` as the request's family header and `attrs`
  // after it) and calls `each` with every answer; false when the socket or the dump failed.
  bool Dump(uint16_t type, const void* header, size_t header_size,
            const std::function<void(const nlmsghdr*)>& each, const U32Attrs& attrs = {});

 private:
  bool dumpLocked(uint16_t type, const void* header, size_t header_size,
                  const std::function<void(const nlmsghdr*)>& each, const U32Attrs& attrs);
  void closeLocked();

  std::mutex mutex_;
  mnl_socket* socket_ = nullptr;
  unsigned seq_ = 0;
  std::vector<char> buffer_;
};

// The attributes of a message after its `offset`-byte header, or of a nested attribute, indexed
// by type; an attribute of an unknown type or failing the check of its type in `types` is left
// out (nullptr).
using AttrTypes = std::map<uint16_t, mnl_attr_data_type>;
void parseAttrs(const nlmsghdr* message, size_t offset, std::span<const nlattr*> table,
                const AttrTypes& types);
void parseNested(const nlattr* nested, std::span<const nlattr*> table, const AttrTypes& types);

std::string attrString(const nlattr* attr);
// The bytes as lower-case hexadecimal without separators.
std::string attrHex(const nlattr* attr);

}  // namespace pelmor::nic::internal
