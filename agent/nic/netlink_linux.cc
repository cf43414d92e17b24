/*
 * Runs rtnetlink dumps over a libmnl socket and picks typed attributes out of the answers. Dump
 * takes the lock; dumpLocked opens the socket when there is none, sends the request and feeds
 * datagrams to mnl_cb_run until the kernel marks the end. A callback can index a message with
 * parseAttrs and parseNested, whose tables hold pointers into the socket's receive buffer, so they
 * are good only until the callback returns.
 */
#include <fmt/format.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "agent/nic/netlink.h"

namespace pelmor::nic::internal {

namespace {

struct Table {
  std::span<const nlattr*> slots;
  const AttrTypes* types;
};

// MNL_CB_OK on a skipped attribute keeps the walk going. Slots are written but not cleared here,
// so the table must arrive filled with nullptr; of two attributes with one type, the later one
// stays.
int keepAttr(const nlattr* attr, void* data) {
  auto* table = static_cast<Table*>(data);
  uint16_t type = mnl_attr_get_type(attr);
  if (type >= table->slots.size()) return MNL_CB_OK;
  auto check = table->types->find(type);
  if (check == table->types->end() || mnl_attr_validate(attr, check->second) < 0) return MNL_CB_OK;
  table->slots[type] = attr;
  return MNL_CB_OK;
}

struct DumpState {
  const std::function<void(const nlmsghdr*)>* each;
};

int onMessage(const nlmsghdr* message, void* data) {
  (*static_cast<DumpState*>(data)->each)(message);
  return MNL_CB_OK;
}

}  // namespace

NetlinkSocket::~NetlinkSocket() { closeLocked(); }

void NetlinkSocket::closeLocked() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
  socket_ = nullptr;
}

bool NetlinkSocket::Dump(uint16_t type, const void* header, size_t header_size,
                         const std::function<void(const nlmsghdr*)>& each, const U32Attrs& attrs) {
  std::lock_guard lock(mutex_);
  // Messages handed out before a failure come again in the second attempt, so `each` must tolerate
  // repeats.
  if (dumpLocked(type, header, header_size, each, attrs)) return true;
  // A socket left in a bad state (a dump cut short, a full receive queue) is replaced once.
  closeLocked();
  return dumpLocked(type, header, header_size, each, attrs);
}

bool NetlinkSocket::dumpLocked(uint16_t type, const void* header, size_t header_size,
                               const std::function<void(const nlmsghdr*)>& each,
                               const U32Attrs& attrs) {
  if (socket_ == nullptr) {
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket_ == nullptr) return false;
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
      closeLocked();
      return false;
    }
    // Large enough for any one datagram of a dump, which the kernel fills up to the reader's size.
    buffer_.resize(size_t{1} << 16);
  }
  // The request is built in the buffer that later takes the answers; it is sent before the first
  // receive overwrites it.
  nlmsghdr* request = mnl_nlmsg_put_header(buffer_.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A fresh number for each dump lets mnl_cb_run reject answers left over from an earlier one.
  request->nlmsg_seq = ++seq_;
  void* extra = mnl_nlmsg_put_extra_header(request, header_size);
  std::memcpy(extra, header, header_size);
  for (const auto& [attr, value] : attrs) mnl_attr_put_u32(request, attr, value);
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return false;
  const unsigned portid = mnl_socket_get_portid(socket_);
  DumpState state{&each};
  while (true) {
    ssize_t got = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (got < 0) return false;
    int run = mnl_cb_run(buffer_.data(), static_cast<size_t>(got), seq_, portid, onMessage, &state);
    // MNL_CB_STOP comes with the end-of-dump message; a positive result means that more datagrams
    // follow.
    if (run == MNL_CB_STOP) return true;
    if (run < 0) return false;
  }
}

void parseAttrs(const nlmsghdr* message, size_t offset, std::span<const nlattr*> table,
                const AttrTypes& types) {
  Table t{table, &types};
  mnl_attr_parse(message, static_cast<unsigned>(offset), keepAttr, &t);
}

void parseNested(const nlattr* nested, std::span<const nlattr*> table, const AttrTypes& types) {
  Table t{table, &types};
  mnl_attr_parse_nested(nested, keepAttr, &t);
}

// mnl_attr_get_str reads up to a NUL, so the attribute must have been checked as a NUL-terminated
// string.
std::string attrString(const nlattr* attr) {
  return attr == nullptr ? std::string() : std::string(mnl_attr_get_str(attr));
}

std::string attrHex(const nlattr* attr) {
  if (attr == nullptr) return {};
  // Unsigned bytes keep each one at two digits: 0x02 0x00 0xfe gives "0200fe".
  const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  std::string out;
  for (uint16_t i = 0; i < mnl_attr_get_payload_len(attr); ++i)
    out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace pelmor::nic::internal
