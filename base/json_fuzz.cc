// The JSON engine on arbitrary bytes: no crash and no hang; the value type, the validity check
// and the stream scanner agree on what is JSON; a value read back from its own encoding encodes
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_stream.h"
#include "base/json_value.h"

namespace {

struct Sample {
  std::string name;
  std::int64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<std::map<std::string, std::int32_t>> limits;
  pelmor::base::Bytes blob;
};
PELMOR_JSON_FIELDS(Sample, (name, "name"), (count, "count"), (ratio, "ratio"), (tags, "tags"),
                   (limits, "limits", kOmitEmpty), (blob, "blob"));

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<JsonValue> value = ParseJson(text);
  Result<RawJson> raw = DecodeJson<RawJson>(text);
  Check(value.has_value() == raw.has_value());
  if (!value) Check(value.error().message() == raw.error().message());
  if (value) {
    const std::string encoded = value->Encode();
    Result<JsonValue> again = ParseJson(encoded);
    Check(again.has_value() && again->Encode() == encoded);
  }

  // The stream scanner, fed in pieces of three bytes, finds the value the whole text holds.
  JsonValueEnd end;
  std::optional<std::size_t> length;
  Result<std::optional<std::size_t>> fed = std::optional<std::size_t>();
  for (std::size_t i = 0; i < text.size() && fed && !*fed; i += 3)
    fed = end.Feed(text.substr(i, 3));
  Result<std::size_t> whole = fed ? (*fed ? Result<std::size_t>(**fed) : end.Finish())
                                  : Result<std::size_t>(std::unexpected(fed.error()));
  Result<RawJson> first = DecodeFirstJson<RawJson>(text);
  Check(whole.has_value() == first.has_value());
  if (whole) {
    Check(*whole <= text.size());
    if (value) Check(ParseJson(text.substr(0, *whole)).has_value());
  }

  (void)DecodeJson<Sample>(text, DecodeMode::kStrict);
  return 0;
}
