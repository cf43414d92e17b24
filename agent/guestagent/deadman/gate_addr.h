// Where the deadman's reboot gate listens, as the host dials it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor::deadman {

inline constexpr uint16_t kGatePort = 7790;

// "ip:7790", "[ipv6]:7790", or "" for an empty IP.
std::string GateAddr(std::string_view node_ip);

}  // namespace pelmor::deadman
