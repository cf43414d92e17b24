// The server record: made once at start and shared by every request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/time.h"

namespace pelmor::dashboard {

class PageSet;

// A browser's request to be let in, waiting for a trusted device to approve its code.
struct JoinRequest {
  std::string code;    // six digits, leading zeros kept
  std::string secret;  // the hash of the join secret only the asking browser holds
  std::string agent;
  base::Time asked = base::kZeroTime;
  std::string token;  // empty until approved; then the new device's session token
};

struct App {
  std::string routes_path;
  std::string handoff_path;
  std::string state_path;
  std::string token_path;
  // The household's zone file, read on each use (tests point it elsewhere).
  std::string zone_path = "/etc/localtime";
  std::function<base::Time()> now;
  base::Logf log;   // "dashboard: " is part of each line
  std::string csp;  // ContentSecurityPolicy(), computed at start
  const PageSet* pages = nullptr;

  // Guards the join requests and every read-modify-write of the device registry.
  std::mutex mu;
  std::map<std::string, JoinRequest> pending;
};

}  // namespace pelmor::dashboard
