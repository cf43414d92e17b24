/*
 * Probes an http URL by hand over one TCP connection and reduces the outcome to a yes or no.
 * ProbeHTTPOK splits the URL into an address to dial and a target to request, ReadStatusLine
 * collects bytes up to the first line feed, and StatusLineOK judges that line. Dial, write and
 * read draw on a single time budget.
 */
#include "agent/guestagent/apps/app_probe.h"

#include <boost/url/parse.hpp>
#include <chrono>
#include <string>

#include "base/connection.h"
#include "fmt/format.h"

namespace pelmor::guestagent::internal {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeBudget = 3s;
constexpr size_t kLineLimit = 4096;

// The first line of the response, its line feed included; nothing when the stream fails, ends
// or goes past the limit before a line feed.
std::optional<std::string> ReadStatusLine(const base::Context& ctx, base::Connection& conn) {
  std::string line;
  char buffer[kLineLimit];
  while (line.size() < kLineLimit) {
    // Asking only for what is left keeps the line within the limit: after 4000 bytes the next read
    // takes at most 96.
    auto got = conn.Read(ctx, std::span<char>(buffer, kLineLimit - line.size()));
    if (!got || *got == 0) return std::nullopt;
    line.append(buffer, *got);
    // Bytes after the line feed, such as headers that came in the same read, are dropped.
    if (size_t lf = line.find('\n'); lf != std::string::npos) return line.substr(0, lf + 1);
  }
  return std::nullopt;
}

}  // namespace

bool StatusLineOK(std::string_view line) {
  if (line.size() <= 4 || !line.starts_with("HTTP/")) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view rest = line.substr(space + 1);
  // Without a second space the find gives npos and the whole rest is compared, so a bare "200"
  // passes, while "503 200 left" is cut to "503".
  return rest.substr(0, rest.find(' ')) == "200";
}

bool ProbeHTTPOK(const base::Context& ctx, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http) return false;
  // The host as written, with its port and an IPv6 literal's brackets.
  const std::string host(parsed->encoded_host_and_port());
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return false;
  std::string address = host;
  if (!parsed->has_port() || parsed->port().empty()) {
    std::string name(parsed->encoded_host());
    address = fmt::format("{}:80", name);
  }
  // Path and query stay percent-encoded as given, and a fragment is not sent.
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto [budget, cancel] = base::WithTimeout(ctx, kProbeBudget);
  auto conn = base::DialTcp(budget, address);
  if (!conn) {
    cancel();
    return false;
  }
  bool ok = false;
  const std::string request =
      fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host);
  // A failed write leaves ok false and still reaches the Close below.
  if (conn->WriteAll(budget, request)) {
    auto line = ReadStatusLine(budget, *conn);
    ok = line && StatusLineOK(*line);
  }
  conn->Close();
  cancel();
  return ok;
}

}  // namespace pelmor::guestagent::internal
