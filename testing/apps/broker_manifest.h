// The broker app as the adapter's tests install it: one primary container named "broker".
#pragma once

#include <string>
#include <utility>

#include "shared/manifest/manifest.h"

namespace pelmor::testing {

inline manifest::Manifest BrokerManifest(std::string network = "") {
  manifest::Manifest m;
  m.name = "mosquitto";
  m.network = std::move(network);
  manifest::Container c;
  c.name = "broker";
  c.primary = true;
  m.containers = {c};
  return m;
}

}  // namespace pelmor::testing
