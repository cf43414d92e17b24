// Request records of the storage bring-up, replication and promoter verbs.
#pragma once

#include <string>

#include "base/json.h"

namespace pelmor::guestagent {

// drbd.adjust: the DRBD resource text and the promoter snippet to apply.
struct ProvisionRequest {
  std::string resource;
  std::string res_config;
  std::string reactor_config;
  bool diskless = false;
};
PELMOR_JSON_FIELDS(ProvisionRequest, (resource, "resource"), (res_config, "res_config"),
                   (reactor_config, "reactor_config", kOmitEmpty),
                   (diskless, "diskless", kOmitEmpty));

// drbd.status.
struct ResourceRequest {
  std::string resource;
};
PELMOR_JSON_FIELDS(ResourceRequest, (resource, "resource"));

// drbd.reactor.start.
struct ReactorStartRequest {
  std::string resource;
  std::string snippet;
};
PELMOR_JSON_FIELDS(ReactorStartRequest, (resource, "resource"), (snippet, "snippet"));

// reactor.pause and reactor.resume: the promoter snippet concerned. The guest acts on its one
// promoter and reads no payload; the host names the snippet all the same.
struct SnippetRequest {
  std::string snippet;
};
PELMOR_JSON_FIELDS(SnippetRequest, (snippet, "snippet"));

// reactor.evict.
struct EvictRequest {
  bool keep_masked = false;
  bool unmask = false;
};
PELMOR_JSON_FIELDS(EvictRequest, (keep_masked, "keep_masked", kOmitEmpty),
                   (unmask, "unmask", kOmitEmpty));

}  // namespace pelmor::guestagent
