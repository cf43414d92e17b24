// The records both ends of the control channel read, checked against Go's encoding/json: each
// case is decoded and encoded again by our record and by the Go struct it mirrors, and both must
// give the same bytes, or the same decoding error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/guestagent/client/records_backup.h"
#include "agent/guestagent/client/records_cluster.h"
#include "agent/guestagent/client/records_data.h"
#include "agent/guestagent/client/records_integrations.h"
#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "base/read_file.h"
#include "shared/dashboard/records.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

constexpr char kGo[] = "/usr/lib/go-1.19/bin/go";

template <typename T>
std::string RoundTrip(const std::string& text) {
  base::Result<T> decoded = base::DecodeJson<T>(text);
  if (!decoded) return "error: " + decoded.error().message();
  base::Result<std::string> encoded = base::EncodeJson(*decoded);
  return encoded ? *encoded : "error: " + encoded.error().message();
}

// Our record of each Go struct the reference program knows, by the name the cases use.
const std::map<std::string, std::function<std::string(const std::string&)>>& Records() {
  static const std::map<std::string, std::function<std::string(const std::string&)>> records = {
      {"Cluster", RoundTrip<Cluster>},
      {"BackupState", RoundTrip<BackupState>},
      {"FilesTickState", RoundTrip<FilesTickState>},
      {"Entry", RoundTrip<hass::Entry>},
      {"DBCheckState", RoundTrip<hass::DBCheckState>},
      {"Sample", RoundTrip<mosquitto::Sample>},
      {"Handoff", RoundTrip<dashboard::Handoff>},
      {"Nesk", RoundTrip<dashboard::Nesk>},
      {"Backup", RoundTrip<dashboard::Backup>},
      {"Catalog", RoundTrip<dashboard::Catalog>},
      {"AppRelease", RoundTrip<dashboard::AppRelease>},
      {"AppUsage", RoundTrip<dashboard::AppUsage>},
      {"BackupListing", RoundTrip<dashboard::BackupListing>},
  };
  return records;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs every case of `file` through our records and through Go, and compares line by line.
void ExpectAsGo(const std::string& file) {
  if (access(kGo, X_OK) != 0) PELMOR_SKIP_WITHOUT_PEER("no Go 1.19 (golang-1.19-go) at " << kGo);
  const std::string dir = PELMOR_RECORDS_DIR;
  base::Result<std::string> read = base::ReadFile(dir + "/" + file);
  ASSERT_TRUE(read) << read.error().message();
  const std::string cases = *read;

  testing::TempDir home;
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  options.input = cases;
  // The program needs only Go's own library; its build cache goes to a folder of this test.
  options.env = {{"HOME", home.path()}, {"GOCACHE", home.path() + "/cache"}};
  base::RunResult go =
      base::Run(base::Context::Background(), {kGo, "run", dir + "/reference.go"}, options);
  ASSERT_TRUE(go.ok()) << go.status.error().message() << "\n" << go.error_output;

  const std::vector<std::string> inputs = Lines(cases);
  const std::vector<std::string> want = Lines(go.output);
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const size_t tab = inputs[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << inputs[i];
    const std::string name = inputs[i].substr(0, tab);
    ASSERT_TRUE(Records().contains(name)) << name;
    EXPECT_EQ(Records().at(name)(inputs[i].substr(tab + 1)), want[i]) << inputs[i];
  }
}

TEST(GoRecordsTest, EveryCaseReadsAndWritesAsGoDoes) { ExpectAsGo("cases.txt"); }

// Go keeps a time's zone offset through a round trip and quotes the whole JSON string in a time
// parse error; base::Time reads every time into UTC and quotes only the text. Enable this once
// the time codec keeps the offset.
TEST(GoRecordsTest, TimesKeepTheirOffsetAsGoDoes) { ExpectAsGo("cases_zones.txt"); }

}  // namespace
}  // namespace pelmor::guestagent
