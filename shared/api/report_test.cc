#include "shared/api/report.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "shared/api/metrics_report.h"
#include "testing/json_text.h"

namespace pelmor::api {
namespace {

using testing::JsonText;

// Expected texts are Go's encoding/json output for the same records. The status is cut to its
// node name here; its own fields are covered with the status.
TEST(ReportJson, MatchesGo) {
  ReportRequest empty;
  empty.status.node_name = "n1";
  std::string status = JsonText(empty.status);
  EXPECT_EQ(JsonText(empty), R"({"status":)" + status + "}");

  ReportRequest full = empty;
  full.csr = {0x30, 0x82, 0x01, 0xff};
  full.outcomes = {{"d1", "done", ""}};
  EXPECT_EQ(JsonText(full), R"({"status":)" + status +
                                R"(,"csr":"MIIB/w==","outcomes":[{"id":"d1","state":"done"}]})");

  auto back = base::DecodeJson<ReportRequest>(JsonText(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->csr, full.csr);
}

TEST(MetricsReportJson, MatchesGo) {
  MetricAggregate a{
      "load1",
      base::Time(std::chrono::sys_days{std::chrono::December / 26 / 2026} + std::chrono::hours(11)),
      0.25,
      1.5,
      0.875,
      2};
  EXPECT_EQ(JsonText(MetricsReport{"n1", {a}}),
            R"({"node":"n1","aggregates":[{"metric":"load1","period_start":"2026-12-26T11:00:00Z",)"
            R"("min":0.25,"max":1.5,"avg":0.875,"samples":2}]})");
}

}  // namespace
}  // namespace pelmor::api
