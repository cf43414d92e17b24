/*
 * Writes each row with its upper-cased status, adds a fix line where there is one, and ends with
 * the verdict from Admit.
 */
#include "agent/reportcard/print.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cctype>

namespace pelmor::reportcard {

void Print(std::ostream& out, const Report& report) {
  for (const Check& row : report) {
    std::string status = row.status;
    // The cast to unsigned char matters: std::toupper is undefined for negative char values.
    std::transform(status.begin(), status.end(), status.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Widths are minimums, so a longer name pushes its detail right instead of being cut.
    fmt::print(out, "[{:<6}] {:<9} {}\n", status, row.name, row.detail);
    if (!row.fix.empty()) fmt::print(out, "           -> {}\n", row.fix);
  }
  out << "\n"
      << (Admit(report) ? "result: this machine can run pelmor.\n"
                        : "result: REFUSED -- fix the REFUSE items above, then re-run.\n");
}

}  // namespace pelmor::reportcard
