// Alerts: what the host agent raises, the form the alert store keeps, and the one interface
// every raiser reports through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelmor::notify {

// Kinds: a condition that holds until resolved, something that happened, a condition that ended.
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kResolved = "resolved";

// Severities; empty on resolutions.
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kCritical = "critical";

struct Alert {
  std::string key;  // names the condition, not the occurrence ("clock", "app:" + name)
  std::string kind;
  std::string severity;
  std::string title;  // one line for the household, as a rule beginning "Pelmor: "
  std::string body;   // the explanation, whole sentences
};
PELMOR_JSON_FIELDS(Alert, (key, "key"), (kind, "kind"), (severity, "severity", kOmitEmpty),
                   (title, "title"), (body, "body"));

// An alert as the store recorded it: the alert's keys at the same level, then its time and
// whether the household dismissed it. (key, at) names one record.
struct Record {
  std::string key;
  std::string kind;
  std::string severity;
  std::string title;
  std::string body;
  // In the zone the store's clock was read in: local time on the machine that recorded it.
  base::OffsetTime at;
  bool dismissed = false;

  Record() = default;
  Record(const Alert& a, base::OffsetTime when)
      : key(a.key), kind(a.kind), severity(a.severity), title(a.title), body(a.body), at(when) {}
  friend bool operator==(const Record&, const Record&) = default;
};
PELMOR_JSON_FIELDS(Record, (key, "key"), (kind, "kind"), (severity, "severity", kOmitEmpty),
                   (title, "title"), (body, "body"), (at, "at"),
                   (dismissed, "dismissed", kOmitEmpty));

// The one way an alert is reported: the alert store, and behind it the push notifier.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Notify(const base::Context& ctx, const Alert& a) = 0;
};

// The alerts that need the household: per key only the newest record counts, taken when it is
// "open" or "event", "warning" or "critical", and not dismissed. In the records' order.
std::vector<Record> Attention(const std::vector<Record>& records);

// Per key its newest record when that is "open", dismissed or not. In the records' order.
std::vector<Record> OpenNow(const std::vector<Record>& records);

}  // namespace pelmor::notify
