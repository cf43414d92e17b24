// time.Time fields: RFC 3339 with up to nine fraction digits, as Go's Time.MarshalJSON.
#include "base/json.h"
#include "base/quote.h"
#include "base/rfc3339.h"

namespace pelmor::base::json_internal {

void Codec<Time>::Encode(Time v, Encoder& e) { e.String(FormatRFC3339Nano(v)); }

void Codec<Time>::Decode(Decoder& d, Time& v) {
  switch (d.Peek()) {
    case Kind::kNull:
      d.Skip();
      return;
    case Kind::kString: {
      Result<Time> t = ParseRFC3339(d.String());
      if (t) {
        v = *t;
      } else {
        d.SaveError(t.error());
      }
      return;
    }
    default: {
      // Go hands the raw value to time.Parse with the layout in quotes.
      const std::string quoted = Quote(d.Raw());
      d.SaveError(
          Errorf(R"(parsing time {} as "\"2006-01-02T15:04:05Z07:00\"": cannot parse {} as "\"")",
                 quoted, quoted));
    }
  }
}

}  // namespace pelmor::base::json_internal
