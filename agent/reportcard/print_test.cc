/*
 * Pins down the exact text of the card, spacing included, and the rounding of sizes shown in it.
 */
#include "agent/reportcard/print.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agent/reportcard/gb.h"

namespace pelmor::reportcard {
namespace {

// 1075 / 1024 is 1.0498, which rounds to 1.0 and loses its ".0". The 10240 case shows that the
// zero of "10" stays.
TEST(GbOf, OneDecimalWithoutATrailingZero) {
  EXPECT_EQ(internal::gbOf(2048), "2 GB");
  EXPECT_EQ(internal::gbOf(1536), "1.5 GB");
  EXPECT_EQ(internal::gbOf(7680), "7.5 GB");
  EXPECT_EQ(internal::gbOf(100), "0.1 GB");
  EXPECT_EQ(internal::gbOf(1075), "1 GB");
  EXPECT_EQ(internal::gbOf(1), "0 GB");
  EXPECT_EQ(internal::gbOf(10240), "10 GB");
}

TEST(Print, RowsFixesAndVerdict) {
  std::ostringstream out;
  // "hypervisor" has ten letters in a nine-wide column, so its detail starts one place further
  // right. One REFUSE row is enough to refuse the machine.
  Print(out, {{"admin", kPass, "running as an administrator", ""},
              {"hypervisor", kWarn, "pending", "restart"},
              {"disk", kRefuse, "1 GB free (pelmor uses 6 GB)", "free at least 6 GB"},
              {"nic-speed", kWarn, "Ethernet runs at 2.5 Gbit/s", ""}});
  EXPECT_EQ(out.str(),
            "[PASS  ] admin     running as an administrator\n"
            "[WARN  ] hypervisor pending\n"
            "           -> restart\n"
            "[REFUSE] disk      1 GB free (pelmor uses 6 GB)\n"
            "           -> free at least 6 GB\n"
            "[WARN  ] nic-speed Ethernet runs at 2.5 Gbit/s\n"
            "\n"
            "result: REFUSED -- fix the REFUSE items above, then re-run.\n");
}

TEST(Print, WarningsAlonePass) {
  std::ostringstream out;
  // A warning may carry a fix and still leave the verdict positive.
  Print(out, {{"memory", kWarn, "3900 MB RAM (below the 8 GB recommended)", "8 GB"}});
  EXPECT_EQ(out.str(),
            "[WARN  ] memory    3900 MB RAM (below the 8 GB recommended)\n"
            "           -> 8 GB\n"
            "\n"
            "result: this machine can run pelmor.\n");
}

}  // namespace
}  // namespace pelmor::reportcard
