// Dumps of the kernel's routing tables over rtnetlink, read through libmnl so that every
// attribute is bounds-checked before it is used. Each dump opens its own socket, which belongs to
// the network namespace of the calling thread.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

namespace pelmor::nic::internal {

// Sends one dump request (`type`, with `header` as the request's family header) and calls `each`
// with every answer; false when the socket or the dump failed.
bool netlinkDump(uint16_t type, const void* header, size_t header_size,
                 const std::function<void(const nlmsghdr*)>& each);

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
