// What the controller directives' tests on both systems and their openssl peer tests share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/doors/controller_directives.h"
#include "base/json.h"
#include "testing/log_capture.h"
#include "testing/probe_notifier.h"

namespace pelmor::host {

// Keeps every certificate written, with the time left on the write's context.
class FakeCertWriter : public CertWriter {
 public:
  base::Status WriteCert(const base::Context& ctx, const std::string& cert,
                         const std::string& key) override {
    writes.push_back({cert, key});
    if (auto d = ctx.Deadline()) left = *d - std::chrono::steady_clock::now();
    if (fail) return base::Fail(*fail);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> writes;
  std::optional<base::Duration> left;
  std::optional<base::Error> fail;
};

inline api::Directive D(std::string kind, std::string payload = {}) {
  return {"d1", std::move(kind), std::move(payload)};
}

inline std::string Bundle(std::string name, std::string cert) {
  return base::EncodeJson(api::CertBundle{std::move(name), std::move(cert)}).value();
}

class ControllerDirectivesTest : public ::testing::Test {
 protected:
  api::DirectiveOutcome Apply(const api::Directive& d) {
    return applyDirective(base::Context::Background(), d, &cr_, &up_, &n_, log_.log(), nullptr);
  }

  CertRequester cr_;
  FakeCertWriter up_;
  testing::ProbeNotifier n_;
  testing::LogCapture log_;
};

}  // namespace pelmor::host
