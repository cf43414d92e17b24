// The parts of the page model that look after the machine: its alerts and its remote name, and
// the fragments through which their cards follow a change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"
#include "dashboard/page_set.h"

namespace pelmor::dashboard {

// Adds `Alerts`, `Nesk`, `Secure`, `AddressStep`, `NameApps`, `Backup` and `KeyStep` for
// `request`; the page of `section` "backup" tells the end of a run once.
// What the care cards tell the home page's status line.
struct CareSummary {
  std::string unreachable;
  size_t attention = 0;
  bool step_owed = false;
};

CareSummary AddCareViews(App& app, PageData& data, const http::Request& request,
                         std::string_view section);

// The answer of the fragment `name` when it is one of these cards': the card while it is in
// motion, else 204 with HX-Refresh. Nothing for another name.
std::optional<http::Response> CareFragment(App& app, const http::Request& request,
                                           std::string_view name);

}  // namespace pelmor::dashboard
