/*
 * Joins the IP and the gate's port, bracketing an IP with a colon so the port stays separable.
 */
#include "agent/guestagent/deadman/gate_addr.h"

#include <fmt/format.h>

namespace pelmor::deadman {

std::string GateAddr(std::string_view node_ip) {
  if (node_ip.empty()) return "";
  if (node_ip.find(':') != std::string_view::npos)
    return fmt::format("[{}]:{}", node_ip, kGatePort);
  return fmt::format("{}:{}", node_ip, kGatePort);
}

}  // namespace pelmor::deadman
