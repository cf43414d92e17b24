/*
 * Checks zone loading and both directions of conversion, from instant to wall clock and back. For
 * broad coverage, Instants picks seconds across many years and around each change it finds, Line
 * turns each reading into text, and CompareWithPython holds it against what Python reads from the
 * same bytes. Where Python and Go differ, tables of recorded results decide instead.
 * TZifWithFooter builds small files in memory, so that footer rules can be tested apart from the
 * installed zones. The remaining tests cover refused names, error texts and damaged data.
 */
#include "base/tz/location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/tz/tzif.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::tz {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Lord Howe shifts by half an hour instead of a full one. LoadLocation answers "UTC" without
// opening a file, while Python still reads the UTC file under kZoneinfoRoot.
constexpr std::string_view kZones[] = {"Europe/Berlin", "Europe/Helsinki", "America/New_York",
                                       "Australia/Lord_Howe", "UTC"};

base::Time FromUnix(int64_t sec) { return base::Time(std::chrono::seconds(sec)); }
int64_t ToUnix(base::Time t) { return t.UnixSeconds(); }

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// callers check HaveZoneinfo first.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A TZif version 2 file: UTC until the epoch, `footer` after it.
std::string TZifWithFooter(std::string_view footer) {
  std::string out;
  // Appends the low `bytes` bytes of `value`, highest first, as TZif stores its numbers: be(1, 4)
  // gives 00 00 00 01.
  auto be = [&](uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xff);
  };
  // 44 bytes: magic and version (5), reserved (15) and six four-byte counts. The last three counts
  // are transitions, zone types and abbreviation bytes; the one type and the 4 bytes must match
  // what `type` writes.
  auto header = [&](uint32_t timecnt) {
    out += "TZif2";
    out.append(15, '\0');
    for (uint32_t count : {0u, 0u, 0u, timecnt, 1u, 4u}) be(count, 4);
  };
  // One zone type: offset 0, then a zero byte each for the daylight flag and the abbreviation
  // index, then the abbreviation. The explicit length 4 keeps its closing NUL.
  auto type = [&] {
    be(0, 4);
    out.append(2, '\0');
    out.append("UTC\0", 4);
  };
  // The first block is the version 1 data, which a version 2 reader skips, so it holds no
  // transitions.
  header(0);
  type();
  header(1);
  // The single transition, eight bytes wide in this block, at second 0 to type 0. It is also the
  // last one, so from the epoch on Location asks the footer's rule.
  be(0, 8);
  out += '\0';
  type();
  out += '\n';
  out += footer;
  out += '\n';
  return out;
}

bool HaveZoneinfo() { return fs::exists(std::string(kZoneinfoRoot) + "/Europe/Berlin"); }

// The wall clock as one comparable line: unix year month day hour minute second weekday offset
// abbreviation dst.
std::string Line(int64_t sec, const CivilTime& c) {
  // The order and spacing must match the format in kPythonScript, because the two sides are
  // compared as plain text.
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {}", sec, c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.weekday, c.offset, c.abbreviation, c.dst ? 1 : 0);
}

// What Python's zoneinfo says about `instants` in the zone of the TZif file at `path`, one Line
// each; skips the test when there is no Python with zoneinfo.
constexpr char kPythonScript[] = R"(
import sys, datetime, zoneinfo
with open(sys.argv[1], 'rb') as f:
    tz = zoneinfo.ZoneInfo.from_file(f)
epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
out = []
for line in sys.stdin:
    t = int(line)
    d = (epoch + datetime.timedelta(seconds=t)).astimezone(tz)
    off = d.utcoffset()
    out.append('%d %d %d %d %d %d %d %d %d %s %d' % (t, d.year, d.month, d.day, d.hour, d.minute,
               d.second, d.isoweekday() % 7, off.days * 86400 + off.seconds, d.tzname(),
               1 if d.dst() else 0))
sys.stdout.write('\n'.join(out) + '\n')
)";

std::optional<std::vector<std::string>> PythonLines(const std::string& path,
                                                    const std::vector<int64_t>& instants) {
  std::string input;
  // The instants go through standard input, as there can be more than 15,000 of them, too many to
  // pass comfortably as arguments.
  for (int64_t t : instants) input += fmt::format("{}\n", t);
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  options.input = std::move(input);
  base::Result<std::string> output = base::RunChecked(
      base::Context::Background(), {"python3", "-c", kPythonScript, path}, std::move(options));
  if (!output) {
    // By now Python is known to work, so an error here is a test failure and not a reason to skip.
    ADD_FAILURE() << output.error().message();
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::istringstream in(*output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Skips when Python's zoneinfo is missing; the message says what to install.
bool PythonZoneinfoMissing() {
  // Looked up first, so that a missing interpreter means a skip; the import then tells whether
  // this Python has the module.
  if (!base::LookPath("python3")) return true;
  base::RunResult result =
      base::Run(base::Context::Background(), {"python3", "-c", "import zoneinfo"});
  return !result.ok();
}

// A macro, so that the skip is expanded in the test body; a return inside a helper function would
// leave just the helper. The files are checked first, which saves starting Python when there is
// nothing to compare.
#define SKIP_WITHOUT_PEERS()                                                                  \
  do {                                                                                        \
    if (!HaveZoneinfo()) {                                                                    \
      PELMOR_SKIP_WITHOUT_PEER("no zoneinfo under " << kZoneinfoRoot << " (install tzdata)"); \
    }                                                                                         \
    if (PythonZoneinfoMissing()) {                                                            \
      PELMOR_SKIP_WITHOUT_PEER("needs python3 (3.9 or later) with zoneinfo");                 \
    }                                                                                         \
  } while (0)

// Compares our reading of every instant with Python's; reports the first few differences.
void CompareWithPython(const Location& location, const std::string& path,
                       const std::vector<int64_t>& instants) {
  std::optional<std::vector<std::string>> expected = PythonLines(path, instants);
  // The ASSERT macros return from this function alone, which is why it is void; the tests call it
  // as their last step.
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), instants.size());
  int differences = 0;
  for (size_t i = 0; i < instants.size(); ++i) {
    std::string ours = Line(instants[i], location.At(FromUnix(instants[i])));
    // The && counts a line only when it differs. With 12 differences, ten are printed and the
    // check after the loop still reports 12.
    if (ours != (*expected)[i] && ++differences <= 10) {
      ADD_FAILURE() << location.name() << "\n ours:   " << ours << "\n python: " << (*expected)[i];
    }
  }
  EXPECT_EQ(differences, 0) << "of " << instants.size() << " instants";
}

// An irregular sweep through [from, to) in steps of `step` that drifts across every time of day,
// and around every change of zone it meets, the seconds next to the change.
std::vector<int64_t> Instants(const Location& location, int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> instants;
  // Offset and abbreviation together identify the zone, so a change of name at the same offset
  // counts as a change too.
  auto zoneOf = [&](int64_t t) {
    CivilTime c = location.At(FromUnix(t));
    return std::make_pair(c.offset, c.abbreviation);
  };
  for (int64_t t = from; t < to; t += step) {
    instants.push_back(t);
    // The first sample has no earlier one to compare with. Changes are noticed only between
    // neighbouring samples, so a zone that changes and reverts within one step goes unseen; keep
    // `step` well below the length of a daylight period.
    if (t == from || zoneOf(t) == zoneOf(t - step)) continue;
    int64_t lo = t - step;  // zone as before
    int64_t hi = t;         // zone changed
    // Halves the gap, keeping `lo` in the old zone and `hi` outside it. When they are one second
    // apart, `hi` is the first second after the change. A step of 436,023 seconds takes about 19
    // rounds.
    while (hi - lo > 1) {
      int64_t mid = lo + (hi - lo) / 2;
      (zoneOf(mid) == zoneOf(lo) ? lo : hi) = mid;
    }
    // Both sides of the change itself, and of the half hour and hour around it, where local times
    // are skipped or repeated. These land before `t`, so the list is not in ascending order; the
    // comparison does not need it to be.
    for (int64_t d : {-3601, -1800, -1, 0, 1, 1799, 1800, 3599, 3600}) instants.push_back(hi + d);
  }
  return instants;
}

std::string TestName(std::string_view text) {
  std::string name;
  // Test names may hold only letters, digits and underscores: "Europe/Berlin" becomes
  // "Europe_Berlin". The cast matters because isalnum is undefined for negative values.
  for (char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

class ZoneAgreesWithPython : public ::testing::TestWithParam<std::string_view> {};

// From 1890 (before the first transition of most zones) to 2110, far past the last transition
// (2037) of the zone files.
TEST_P(ZoneAgreesWithPython, AcrossDstChangesAndBeyondTheLastTransition) {
  SKIP_WITHOUT_PEERS();
  const int64_t from = ToUnix(UTC().Date(1890, 1, 1));
  const int64_t to = ToUnix(UTC().Date(2110, 1, 1));
  base::Result<Location> location = LoadLocation(GetParam());
  ASSERT_TRUE(location) << location.error().message();
  std::string path = fmt::format("{}/{}", kZoneinfoRoot, GetParam());
  // 5 days, 1 hour, 7 minutes and 3 seconds: each sample falls 1:07:03 later in the day than the
  // one before.
  std::vector<int64_t> instants = Instants(*location, from, to, 5 * 86400 + 3600 + 7 * 60 + 3);
  // The sweep alone gives about 15,900 instants, so this holds even for UTC, which has no changes
  // to add.
  EXPECT_GT(instants.size(), 15000u);
  CompareWithPython(*location, path, instants);
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneAgreesWithPython, ::testing::ValuesIn(kZones),
                         [](const auto& info) { return TestName(info.param); });

class FooterAgreesWithPython : public ::testing::TestWithParam<std::string_view> {};

TEST_P(FooterAgreesWithPython, Everywhere) {
  SKIP_WITHOUT_PEERS();
  pelmor::testing::TempDir dir;
  std::string tzif = TZifWithFooter(GetParam());
  // Python reads the same bytes from this file that LocationFromTZif gets from memory.
  dir.WriteFile("zone", tzif);
  base::Result<Location> location = LocationFromTZif(std::string(GetParam()), tzif);
  ASSERT_TRUE(location) << location.error().message();
  // Long after the file's only transition at the epoch, so the footer decides every instant
  // compared.
  const int64_t from = ToUnix(UTC().Date(2020, 1, 1));
  const int64_t to = ToUnix(UTC().Date(2110, 1, 1));
  CompareWithPython(*location, dir.Path("zone"),
                    Instants(*location, from, to, 13 * 86400 + 3600 + 7 * 60 + 3));
}

// Month-week-day, Julian (no February 29) and zero-based day rules; times with minutes and
// seconds, negative and past 24 hours; quoted names; 30-minute and southern daylight time.
// (Go's readings of the two rules where Python differs, a change next to the new year and
// zero-based days, are tested below.)
INSTANTIATE_TEST_SUITE_P(
    Footers, FooterAgreesWithPython,
    ::testing::Values("CET-1CEST,M3.5.0,M10.5.0/3", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                      "NZST-12NZDT,M9.5.0,M4.1.0/3", "EST5EDT,M3.2.0/2:30:15,M11.1.0/1:15",
                      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", "AAA-2BBB,J60/2,J300/3",
                      "XXX-5:45YYY-6:45,M4.1.6/26,M10.5.6/25", "<-02>2", "IST-5:30"),
    [](const auto& info) { return TestName(info.param); });

// From Go 1.19: time.LoadLocationFromTZData over the same files, then Time.In(loc).Zone().
TEST(LocationTest, FooterRulesAsGoReadsThem) {
  struct Case {
    std::string_view footer;
    int64_t unix;
    int offset;
    std::string_view abbreviation;
  };
  // In the first group 1899356400 is 07:00 UTC on March 10, 2030, which is 02:00 EST, the moment
  // of the change; 60 seconds earlier is still EST. With the rule's time at 2:30:15 the same
  // instant stays EST, and 1899358260, 31 minutes later, is EDT.
  const Case kCases[] = {
      // No rules given: tzcode's defaults, M3.2.0,M11.1.0, and one hour of daylight time.
      {"EST5EDT", 1899356340, -18000, "EST"},
      {"EST5EDT", 1899356400, -14400, "EDT"},
      {"EST5EDT", 1899358260, -14400, "EDT"},
      {"EST5EDT", 1919915940, -14400, "EDT"},
      {"EST5EDT", 1919916000, -18000, "EST"},
      {"EST5EDT", 1919822340, -14400, "EDT"},
      {"EST5EDT", 1919822400, -14400, "EDT"},
      {"EST5EDT4,M3.2.0/2:30:15,M11.1.0/-1", 1899356340, -18000, "EST"},
      {"EST5EDT4,M3.2.0/2:30:15,M11.1.0/-1", 1899356400, -18000, "EST"},
      {"EST5EDT4,M3.2.0/2:30:15,M11.1.0/-1", 1899358260, -14400, "EDT"},
      {"EST5EDT4,M3.2.0/2:30:15,M11.1.0/-1", 1919915940, -18000, "EST"},
      {"EST5EDT4,M3.2.0/2:30:15,M11.1.0/-1", 1919916000, -18000, "EST"},
      {"EST5EDT4,M3.2.0/2:30:15,M11.1.0/-1", 1919822340, -14400, "EDT"},
      {"EST5EDT4,M3.2.0/2:30:15,M11.1.0/-1", 1919822400, -14400, "EDT"},
      // Daylight time ending at 01:00 on January 1: Go reckons each year's changes in its own
      // UTC year, so the last hours of December 31 read as standard time.
      {"AAA3BBB,J1/0,J365/25", 31545000, -10800, "AAA"},
      {"AAA3BBB,J1/0,J365/25", 31546799, -10800, "AAA"},
      {"AAA3BBB,J1/0,J365/25", 631152000, -10800, "AAA"},
      {"AAA3BBB,J1/0,J365/25", 631157994, -10800, "AAA"},
      {"AAA3BBB,J1/0,J365/25", 631170000, -7200, "BBB"},
      {"AAA3BBB,J1/0,J365/25", 631000000, -7200, "BBB"},
      {"AAA3BBB,J1/0,J365/25", 640000000, -7200, "BBB"},
      // Zero-based days count February 29: day 59 is February 29 in 2020, March 1 in 2021.
      // (Python 3.11's zoneinfo puts these changes a day early.)
      {"AAA-2BBB,59/2,300/3", 1582927200, 7200, "AAA"},
      {"AAA-2BBB,59/2,300/3", 1582934399, 7200, "AAA"},
      {"AAA-2BBB,59/2,300/3", 1582934400, 10800, "BBB"},
      {"AAA-2BBB,59/2,300/3", 1614556799, 7200, "AAA"},
      {"AAA-2BBB,59/2,300/3", 1614556800, 10800, "BBB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.footer, c.unix));
    base::Result<Location> location = LocationFromTZif("x", TZifWithFooter(c.footer));
    // Stops the test here, as the lines below dereference the result.
    ASSERT_TRUE(location);
    CivilTime civil = location->At(FromUnix(c.unix));
    EXPECT_EQ(civil.offset, c.offset);
    EXPECT_EQ(civil.abbreviation, c.abbreviation);
  }
}

// From Go 1.19: time.Date in zones that only a footer describes. Note the gap read backwards in
// the western zone: Go's period bounds past the last transition make it so.
TEST(LocationTest, DateUnderFooterRulesAsGo) {
  struct Case {
    std::string_view footer;
    int year, month, day, hour, minute, second;
    int64_t unix;
    int offset;
    std::string_view abbreviation;
  };
  // Skipped readings move opposite ways. In the east, 02:15 on October 2 becomes 02:45 at +11. In
  // the west, 02:30 on March 13 plus five hours is 07:30 UTC, past the change at 07:00, so the
  // four-hour offset wins and gives 06:30 UTC, which reads 01:30 EST. Repeated readings differ as
  // well: 01:45 on April 3 in the east takes the later occurrence, 01:30 on November 6 in the west
  // the earlier.
  const Case kCases[] = {
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2050, 4, 3, 1, 45, 0, 2532525300, 37800, "+1030"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2050, 10, 2, 2, 15, 0, 2548251900, 39600, "+11"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2050, 3, 13, 2, 30, 0, 2530711800, 39600, "+11"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2050, 11, 6, 1, 30, 0, 2551271400, 39600, "+11"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2050, 12, 31, 23, 59, 59, 2556104399, 39600, "+11"},
      {"EST5EDT,M3.2.0,M11.1.0", 2050, 4, 3, 1, 45, 0, 2532577500, -14400, "EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", 2050, 10, 2, 2, 15, 0, 2548304100, -14400, "EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", 2050, 3, 13, 2, 30, 0, 2530765800, -18000, "EST"},
      {"EST5EDT,M3.2.0,M11.1.0", 2050, 11, 6, 1, 30, 0, 2551325400, -14400, "EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", 2050, 12, 31, 23, 59, 59, 2556161999, -18000, "EST"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}-{}-{} {}:{}:{}", c.footer, c.year, c.month, c.day, c.hour,
                             c.minute, c.second));
    base::Result<Location> location = LocationFromTZif("x", TZifWithFooter(c.footer));
    ASSERT_TRUE(location);
    base::Time t = location->Date(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(ToUnix(t), c.unix);
    // Only the offset and name are read back, not the clock: a skipped reading cannot come back as
    // it was asked for.
    EXPECT_EQ(location->At(t).offset, c.offset);
    EXPECT_EQ(location->At(t).abbreviation, c.abbreviation);
  }
}

TEST(LocationTest, UtcIsTheDefault) {
  Location utc;
  EXPECT_EQ(utc.name(), "UTC");
  CivilTime epoch = utc.At(FromUnix(0));
  EXPECT_EQ(Line(0, epoch), "0 1970 1 1 0 0 0 4 0 UTC 0");
  // One nanosecond before the epoch belongs to second -1, a Wednesday (3), with nanosecond
  // 999999999.
  CivilTime before = utc.At(base::Time(std::chrono::nanoseconds(-1)));
  EXPECT_EQ(Line(-1, before), "-1 1969 12 31 23 59 59 3 0 UTC 0");
  EXPECT_EQ(before.nanosecond, 999999999);
  EXPECT_EQ(utc.Date(2024, 2, 29, 12, 0, 0, 5).time_since_epoch().count(), 1709208000'000000005);
  for (std::string_view name : {"", "UTC"}) {
    // The root does not exist, which shows that these two names are answered before a file is
    // opened.
    base::Result<Location> loaded = LoadLocation(name, "/nonexistent");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name(), "UTC");
  }
}

// Taken from Go 1.19: time.Date(y, 1, 1, 0, 0, 0, 0, time.UTC).Unix().
TEST(LocationTest, DateReachesYearsFarFrom1970) {
  // Checked in seconds, because both years lie outside the range of a 64-bit nanosecond count from
  // 1970, where time_since_epoch would saturate.
  EXPECT_EQ(UTC().Date(3000, 1, 1).UnixSeconds(), 32503680000);
  EXPECT_EQ(UTC().Date(1000, 1, 1).UnixSeconds(), -30610224000);
  const CivilTime far = UTC().At(UTC().Date(9999, 12, 31, 23, 59, 59, 999999999));
  EXPECT_EQ(far.year, 9999);
  EXPECT_EQ(far.nanosecond, 999999999);
}

TEST(LoadLocationTest, RefusesNamesThatLeaveTheRoot) {
  // A leading, doubled or trailing slash each leaves an empty part. The last name is given its
  // length, 14, so that the NUL stays inside it; without that the view would end at "Europe/Ber".
  // The check comes before reading, so no zone files are needed.
  for (std::string_view name : std::initializer_list<std::string_view>{
           "../etc/passwd", "Europe/../../etc/passwd", "/etc/localtime", "Europe//Berlin",
           "Europe/./Berlin", "Europe/", "..", ".", "Europe\\Berlin",
           std::string_view("Europe/Ber\0lin", 14)}) {
    SCOPED_TRACE(name);
    base::Result<Location> location = LoadLocation(name);
    ASSERT_FALSE(location);
    EXPECT_TRUE(location.error().Is(kErrInvalidName));
    EXPECT_EQ(location.error().message(), "time: invalid location name");
  }
}

TEST(LoadLocationTest, ReadsFromTheRootCallersSet) {
  if (!HaveZoneinfo()) PELMOR_SKIP_WITHOUT_PEER("no zoneinfo (install tzdata)");
  pelmor::testing::TempDir root;
  std::string berlin = ReadBytes(std::string(kZoneinfoRoot) + "/Europe/Berlin");
  root.WriteFile("Household/Zone", berlin);
  // 100 bytes hold the 44-byte header but cut the data that it announces.
  root.WriteFile("Broken/Zone", berlin.substr(0, 100));
  // The file is there just to make the folder, which is then loaded as if it were a zone.
  root.WriteFile("Household/Sub/.keep", "");

  base::Result<Location> location = LoadLocation("Household/Zone", root.path());
  ASSERT_TRUE(location) << location.error().message();
  EXPECT_EQ(location->name(), "Household/Zone");
  EXPECT_EQ(location->At(FromUnix(1719835200)).abbreviation, "CEST");  // 2024-07-01

  // Only the caller's root is searched, although the system has this zone. The error has its own
  // text yet still answers IsNotExist through the error it wraps.
  base::Result<Location> unknown = LoadLocation("Europe/Berlin", root.path());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown time zone Europe/Berlin");
  EXPECT_TRUE(unknown.error().IsNotExist());

  base::Result<Location> broken = LoadLocation("Broken/Zone", root.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "time zone Broken/Zone: malformed time zone information");

  base::Result<Location> folder = LoadLocation("Household/Sub", root.path());
  ASSERT_FALSE(folder);
  // This is not a missing file, so LoadLocation passes the read error on without calling the zone
  // unknown.
  EXPECT_THAT(folder.error().message(), HasSubstr("is a directory"));
}

TEST(LoadLocalTest, ReadsTheFileAfreshEachTime) {
  if (!HaveZoneinfo()) PELMOR_SKIP_WITHOUT_PEER("no zoneinfo (install tzdata)");
  pelmor::testing::TempDir dir;
  const base::Time july = FromUnix(1719835200);
  dir.WriteFile("localtime", ReadBytes(std::string(kZoneinfoRoot) + "/Europe/Berlin"));
  base::Result<Location> first = LoadLocal(dir.Path("localtime"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "Local");
  EXPECT_EQ(first->At(july).offset, 7200);

  // Same path, new contents: the second load must see New York, four hours behind UTC in July,
  // while `first` keeps the Berlin data it holds.
  dir.WriteFile("localtime", ReadBytes(std::string(kZoneinfoRoot) + "/America/New_York"));
  base::Result<Location> second = LoadLocal(dir.Path("localtime"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->At(july).offset, -14400);
  EXPECT_EQ(first->At(july).offset, 7200) << "a loaded zone does not change under its holder";

  base::Result<Location> missing = LoadLocal(dir.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  // LoadLocal returns the read error as it is, without the "unknown time zone" text that
  // LoadLocation adds.
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("none") + ": no such file or directory");
}

TEST(TZifTest, VersionOneFilesGiveTheirThirtyTwoBitData) {
  if (!HaveZoneinfo()) PELMOR_SKIP_WITHOUT_PEER("no zoneinfo (install tzdata)");
  std::string v2 = ReadBytes(std::string(kZoneinfoRoot) + "/Europe/Helsinki");
  // The counts read below lie within the 44-byte header, so the file must be at least that long.
  ASSERT_GE(v2.size(), 44u);
  // The first block of a version 2 file is a complete version 1 file.
  auto count = [&](int i) {
    // The six counts follow the magic, version and reserved bytes (4 + 1 + 15 = 20), so count(3),
    // the transitions, starts at byte 32.
    size_t at = 20 + 4 * static_cast<size_t>(i);
    return static_cast<size_t>(
        static_cast<unsigned char>(v2[at]) << 24 | static_cast<unsigned char>(v2[at + 1]) << 16 |
        static_cast<unsigned char>(v2[at + 2]) << 8 | static_cast<unsigned char>(v2[at + 3]));
  };
  // Bytes per entry in a version 1 block: a transition takes 4 for its time and 1 for its type, a
  // zone type 6, a leap second 4 + 4, and abbreviation characters and the two kinds of flags 1
  // each.
  size_t block = count(3) * 5 + count(4) * 6 + count(5) + count(2) * 8 + count(1) + count(0);
  std::string v1 = v2.substr(0, 44 + block);
  // A zero version byte marks version 1, so the parser does not look for a second block.
  v1[4] = '\0';
  base::Result<Location> old = LocationFromTZif("v1", v1);
  ASSERT_TRUE(old) << old.error().message();
  base::Result<Location> current = LocationFromTZif("v2", v2);
  ASSERT_TRUE(current);
  // Stays inside the range of signed 32-bit seconds, beyond which version 1 data has no
  // transitions. The extra 3607 seconds shift the time of day from week to week.
  for (int64_t t = -2'000'000'000; t < 2'100'000'000; t += 86400 * 7 + 3607) {
    EXPECT_EQ(Line(t, old->At(FromUnix(t))), Line(t, current->At(FromUnix(t))));
  }
}

TEST(TZifTest, TruncatedOrDamagedFilesAreRefusedNotRead) {
  if (!HaveZoneinfo()) PELMOR_SKIP_WITHOUT_PEER("no zoneinfo (install tzdata)");
  std::string data = ReadBytes(std::string(kZoneinfoRoot) + "/Australia/Lord_Howe");
  // Starting the search before the final newline finds the one that opens the footer. A shorter
  // prefix lacks part of the header or data and must fail; the loop stops there because cuts
  // within the footer are a different case.
  size_t footer = data.rfind('\n', data.size() - 2);
  for (size_t n = 0; n < footer; ++n) {
    base::Result<Location> location = LocationFromTZif("x", data.substr(0, n));
    EXPECT_FALSE(location) << n;
    if (!location) {
      EXPECT_TRUE(location.error().Is(internal::kErrMalformed));
    }
  }
  // Every byte flipped in turn: refused or read, never a fault (the sanitizers watch).
  for (size_t i = 0; i < data.size(); ++i) {
    // A fresh copy each round, so that exactly one byte is wrong.
    std::string damaged = data;
    damaged[i] = static_cast<char>(damaged[i] ^ 0xa5);
    base::Result<Location> location = LocationFromTZif("x", damaged);
    // Damaged data that still parses must also be usable, so a conversion is run for its lookups;
    // its result does not matter.
    if (location) (void)location->Date(2030, 3, 31, 2, 30);
  }
  // The magic is right, but the text is shorter than a header.
  EXPECT_FALSE(LocationFromTZif("x", "TZif2 not really"));
}

}  // namespace
}  // namespace pelmor::tz
