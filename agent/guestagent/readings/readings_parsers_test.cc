/*
 * Feeds literal text to each parser and compares the figures, with no executor since the parsers
 * only see strings. The inputs pair well-formed output with output that is short, misnamed or not
 * numeric, where the answer should be 0 or the value found earlier. Table tests trace their input,
 * so a failure shows which text caused it.
 */
#include "agent/guestagent/readings/readings_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ReadingsParsersTest, DfTakesTheUsedColumnOfTheLastLineBelowAHeader) {
  // The last two device rows fail at different points: "/dev/x 10" has no third field, while
  // "/dev/x 10 many" has one that is not a number.
  struct Case {
    const char* output;
    int64_t used;
  } cases[] = {
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n"
       "/dev/drbd0 1048576 5120 1043456 1% /var/lib/pelmor\n",
       5120},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n", 0},  // header only
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n\n  \n", 0},
      {"Filesystem 1024-blocks Used\n/dev/x 10\n", 0},  // too few fields
      {"Filesystem 1024-blocks Used\n/dev/x 10 many\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parseDfUsedKB(c.output), c.used);
  }
}

TEST(ReadingsParsersTest, ZramNeedsThreeFields) {
  // 4096 / 1024 is 4 and 2048 / 1024 is 2; the 1000 between them is passed over.
  EXPECT_EQ(parseZramMMStat("4096 1000 2048 0 4096 0 0 0 0\n").orig_kb, 4);
  EXPECT_EQ(parseZramMMStat("4096 1000 2048 0 4096 0 0 0 0\n").used_kb, 2);
  // 3000 / 1024 is about 2.93, cut to 2.
  EXPECT_EQ(parseZramMMStat("5000 1000 3000").used_kb, 2);  // integer division
  for (const char* text : {"4096 1000\n", "", "x"}) {
    SCOPED_TRACE(text);
    ZramStat stat = parseZramMMStat(text);
    EXPECT_EQ(stat.orig_kb, 0);
    EXPECT_EQ(stat.used_kb, 0);
  }
}

TEST(ReadingsParsersTest, PressureTakesAvg60OfSomeAndFull) {
  Pressure60 both = parsePSI60(
      "some avg10=1.50 avg60=0.25 avg300=0.10 total=123\n"
      "full avg10=0.00 avg60=0.12 avg300=0.00 total=45\n");
  EXPECT_DOUBLE_EQ(both.some, 0.25);
  EXPECT_DOUBLE_EQ(both.full, 0.12);
  // A line whose third field is not the avg60 figure is ignored; so is a short one.
  Pressure60 odd = parsePSI60(
      "some avg10=1.50 avg300=0.10 total=123\n"
      "full avg60=0.50\n"
      "other avg10=0 avg60=9\n");
  // In the "some" line the third field is avg300, the "full" line has only two fields, and "other"
  // has the right shape but a name that is not stored.
  EXPECT_DOUBLE_EQ(odd.some, 0);
  EXPECT_DOUBLE_EQ(odd.full, 0);
}

TEST(ReadingsParsersTest, MeminfoVmstatLoadAndDu) {
  // "MemTotalx:" is not an exact match, and the last "AnonPages:" has no value and is skipped, so
  // neither disturbs the figures above it.
  Meminfo info = parseMeminfo(
      "MemTotal:        1004300 kB\nMemFree: 1 kB\nMemAvailable:    700000 kB\n"
      "AnonPages:        12345 kB\nMemTotalx: 9 kB\nAnonPages:\n");
  EXPECT_EQ(info.total_kb, 1004300);
  EXPECT_EQ(info.available_kb, 700000);
  EXPECT_EQ(info.anon_kb, 12345);

  SwapCounts swap = parseVmstatSwap("pgfault 9\npswpin 17\npswpout 23 x\npswpout 4\n");
  EXPECT_EQ(swap.pswpin, 17u);
  EXPECT_EQ(swap.pswpout, 4u);  // a line of three fields does not count

  EXPECT_DOUBLE_EQ(parseLoad1("0.52 0.40 0.30 1/123 4567\n"), 0.52);
  EXPECT_DOUBLE_EQ(parseLoad1(""), 0);
  EXPECT_DOUBLE_EQ(parseLoad1("busy"), 0);
  EXPECT_EQ(parseDuKB("2048\t/var/log/journal\n"), 2048);
  // The first field here is "du:", which is no number, so error text cannot pass for a size.
  EXPECT_EQ(parseDuKB("du: cannot access\n"), 0);
  EXPECT_EQ(parseDuKB(""), 0);
}

TEST(ReadingsParsersTest, CgroupAnonIsTheFirstTwoFieldAnonLineInKiB) {
  // 2097152 / 1024 is 2048. In the second row anon_thp is passed over and 4096 returns 4 before
  // 8192 is reached; in the third, "anon 1 2" has three fields, so 3072 gives 3.
  struct Case {
    const char* stat;
    int64_t kb;
  } cases[] = {
      {"anon 2097152\nfile 10\n", 2048},
      {"anon_thp 0\nanon 4096\nanon 8192\n", 4},
      {"anon 1 2\nanon 3072\n", 3},
      {"anon -4096\n", 0},
      {"anon lots\n", 0},
      {"file 4096\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(parseCgroupAnonKB(c.stat), c.kb);
  }
}

TEST(ReadingsParsersTest, UintLinesAndDmTable) {
  EXPECT_EQ(parseUint(" 3\n"), 3u);
  // The largest 64-bit value still parses; one more, in the list below, overflows to 0.
  EXPECT_EQ(parseUint("18446744073709551615"), UINT64_MAX);
  // Only outer white space is trimmed, so the inner space makes "3 4" fail as a whole instead of
  // giving 3.
  for (const char* bad : {"", "-1", "3 4", "18446744073709551616", "[not set]"}) {
    EXPECT_EQ(parseUint(bad), 0u) << bad;
  }
  EXPECT_THAT(nonEmptyLines(" a \n\n\t\nb"), ElementsAre("a", "b"));
  EXPECT_THAT(dmTableLines("No devices found\n"), IsEmpty());
  // The second line loses its outer spaces but keeps the colons inside it; one colon anywhere is
  // enough for a line to stay.
  EXPECT_THAT(dmTableLines("pelmorvol-data: 0 2097152 linear 254:16 2048\n\n"
                           "  crypt-x: 0 100 crypt aes-xts-plain64 :64:logon:k 0 253:0 32768 \n"),
              ElementsAre("pelmorvol-data: 0 2097152 linear 254:16 2048",
                          "crypt-x: 0 100 crypt aes-xts-plain64 :64:logon:k 0 253:0 32768"));
}

}  // namespace
}  // namespace pelmor::guestagent::internal
