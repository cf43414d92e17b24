// The body of one report to the controller: this node's status, the certificate request it is
// waiting on, and the outcomes of the controller's directives not yet delivered.
#pragma once

#include <vector>

#include "base/json.h"
#include "shared/api/directive.h"
#include "shared/api/node_status.h"

namespace pelmor::api {

struct ReportRequest {
  NodeStatus status;
  base::Bytes csr;  // a PKCS#10 request in DER form; base64 in JSON
  std::vector<DirectiveOutcome> outcomes;
};
PELMOR_JSON_FIELDS(ReportRequest, (status, "status"), (csr, "csr", kOmitEmpty),
                   (outcomes, "outcomes", kOmitEmpty));

}  // namespace pelmor::api
