// time.Time fields: RFC 3339 with up to nine fraction digits, as Go's Time.MarshalJSON, and read
// as Go's Time.UnmarshalJSON reads them.
#include "base/json.h"
#include "base/quote.h"
#include "base/rfc3339.h"

namespace pelmor::base::json_internal {
namespace {

// Go hands the value's text, whatever its kind, to time.Parse against the layout in quotes, and
// its error ends the decoding. A null leaves the time alone.
void DecodeTime(Decoder& d, OffsetTime& v) {
  if (d.Peek() == Kind::kNull) {
    d.Skip();
    return;
  }
  Result<OffsetTime> t = ParseQuotedRFC3339(d.Raw());
  if (t) {
    v = *t;
  } else {
    v = OffsetTime{};
    d.Abort(std::move(t.error()));
  }
}

// Go's Time.MarshalJSON refuses what RFC 3339 cannot write: a year outside 0000 to 9999 where
// the time is shown.
void EncodeTime(const OffsetTime& v, Encoder& e) {
  const std::string text = FormatRFC3339Nano(v);
  const std::size_t dash = text.find('-', 1);
  if (text[0] == '-' || dash != 4) {
    e.Fail(Error(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
        "range [0,9999]"));
    return;
  }
  e.String(text);
}

}  // namespace

void Codec<Time>::Encode(Time v, Encoder& e) { EncodeTime(OffsetTime{v, 0}, e); }

void Codec<Time>::Decode(Decoder& d, Time& v) {
  OffsetTime t{v, 0};
  DecodeTime(d, t);
  v = t.time;
}

void Codec<OffsetTime>::Encode(const OffsetTime& v, Encoder& e) { EncodeTime(v, e); }

void Codec<OffsetTime>::Decode(Decoder& d, OffsetTime& v) { DecodeTime(d, v); }

}  // namespace pelmor::base::json_internal
