/*
 * Reads and writes the record of the three subnets. Parse turns a missing or malformed value into
 * an empty string, which is what Draw::Complete looks for.
 */
#include "agent/subnet/draw.h"

#include <fmt/format.h>

#include <vector>

#include "base/envfile.h"
#include "base/parse_int.h"
#include "base/strings.h"

namespace pelmor::subnet {

bool ThreeOctets(std::string_view text) {
  std::vector<std::string> parts = base::Split(text, ".");
  if (parts.size() != 3) return false;
  for (const std::string& part : parts) {
    // At most three digits also keeps the number far inside the range of ParseInt64.
    if (part.empty() || part.size() > 3) return false;
    if (part.find_first_not_of("0123456789") != std::string::npos) return false;
    // "10.0.5" passes, while "10.037.5" is refused, so each subnet has one spelling.
    if (part.size() > 1 && part.front() == '0') return false;
    std::optional<int64_t> n = base::ParseInt64(part);
    if (!n || *n > 255) return false;
  }
  return true;
}

Draw Parse(std::string_view record) {
  base::EnvFile file = base::ParseEnv(record, base::DuplicateKeys::kLastWins);
  auto value = [&](std::string_view key) {
    std::string v = file.Get(key).value_or("");
    return ThreeOctets(v) ? v : std::string();
  };
  return Draw{value("SYSTEM_SUBNET"), value("PRIV_SUBNET"), value("POD_SUBNET")};
}

base::Status Report(std::ostream& out, const Draw& draw) {
  out << fmt::format("SYSTEM_SUBNET={}\nPRIV_SUBNET={}\nPOD_SUBNET={}\n", draw.system, draw.priv,
                     draw.pod);
  // A buffered stream may fail only when its data goes out, so it is flushed before its state is
  // tested.
  out.flush();
  if (!out) return base::Fail(base::Error("subnet: the record could not be written"));
  return {};
}

}  // namespace pelmor::subnet
