// How a household's devices reach the broker: the address they are given and the devices'
// account, which the guest agent shares with the dashboard and may rewrite whenever the flock's
// state comes back from elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dashboard/app.h"
#include "dashboard/page_set.h"

namespace pelmor::dashboard {

inline constexpr char kBrokerApp[] = "mosquitto";

struct BrokerAccess {
  std::string host;  // the appliance's .local name
  int64_t port = 0;
  std::string username;
  std::string password;
};

// The account at app.broker_path, read anew on each call, with the appliance's own name; nothing
// when the file is missing, unreadable or names no account. Why it could not be read is logged
// once until it changes, never with what the file holds.
std::optional<BrokerAccess> ReadBrokerAccess(App& app);

// "Host", "Port", "Username" and "Password" for the About card.
PageData BrokerData(const BrokerAccess& access);

}  // namespace pelmor::dashboard
