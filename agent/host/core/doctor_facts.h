// What the doctor's judgement reads: filled by the doctor and by the subsystems that know a row's
// facts (the name-service runner fills the remote name's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "shared/api/local_status.h"
#include "shared/model/cluster.h"

namespace pelmor::host {

// Everything the judgement needs; a fact whose source says nothing stays empty, which the rows
// read as absent.
struct doctorFacts {
  std::string parent;
  bool bridge = false;
  bool ipvtap = false;
  bool wireless = false;
  bool parent_up = false;
  std::string refused, refused_fix;
  bool diskless = false;
  int64_t peers = 0;
  std::string data_disk;
  bool disk_found = false;
  std::optional<base::Error> guest_err;
  model::Cluster cluster;
  std::string probe;
  bool healthy = false;
  std::string held_vip;
  std::string flock_name;
  std::string published, other;
  bool vol_asked = false;
  int64_t vol_free = 0, vol_tot = 0;
  std::optional<base::Error> vol_err;
  bool cert_asked = false;
  std::string cert_pem;
  std::optional<base::Error> cert_err;
  base::Time now{};
  std::string nesk, nesk_addr, nesk_resolves, nesk_note;
  std::vector<api::AppUpdate> updates;
};

}  // namespace pelmor::host
