// The JSON engine on its own: encode and decode of a frame-sized base64 record, of a frame-sized
// string and of a small control-channel request, plus the whole near-cap frame (chunk inside a
// request) as the channel handles it, without the socket.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/guestagent/client/records_push.h"
#include "agent/guestfirmware/protocol.h"
#include "base/json.h"

namespace pelmor {
namespace {

constexpr std::size_t kFrameCap = 8 * 1024 * 1024;

// 6 MiB of bytes as base64 is 8 MiB of text, the frame's cap.
guestagent::BinChunk NearCapChunk() {
  base::Bytes data(kFrameCap / 4 * 3 - 128);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return guestagent::BinChunk{"pelmor-guest-agent", 3, std::move(data), false, {}};
}

struct Text {
  std::string text;
};
PELMOR_JSON_FIELDS(Text, (text, "text"));

// Log-like text: mostly ASCII, a newline and a quote per line, some non-ASCII.
Text NearCapText() {
  const std::string line = "2024-05-01T10:00:00Z unit \"pelmor-agent\" started; état nominal\n";
  Text t;
  t.text.reserve(kFrameCap);
  while (t.text.size() + line.size() < kFrameCap - 1024) t.text += line;
  return t;
}

guestfirmware::Request SmallRequest() {
  return guestfirmware::Request{
      42, "unit.status", {R"({"unit":"pelmor-guest-agent.service","lines":20,"follow":false})"}};
}

template <typename T>
void EncodeBench(benchmark::State& state, const T& value) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = base::EncodeJson(value);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <typename T>
void DecodeBench(benchmark::State& state, const T& value) {
  const std::string text = base::EncodeJson(value).value();
  for (auto _ : state) {
    auto decoded = base::DecodeJson<T>(text);
    if (!decoded) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EncodeBase64Record(benchmark::State& state) { EncodeBench(state, NearCapChunk()); }
void BM_DecodeBase64Record(benchmark::State& state) { DecodeBench(state, NearCapChunk()); }
void BM_EncodeString(benchmark::State& state) { EncodeBench(state, NearCapText()); }
void BM_DecodeString(benchmark::State& state) { DecodeBench(state, NearCapText()); }
void BM_EncodeSmallRequest(benchmark::State& state) { EncodeBench(state, SmallRequest()); }
void BM_DecodeSmallRequest(benchmark::State& state) { DecodeBench(state, SmallRequest()); }

// The channel's path for a program push: the chunk into a request's payload and back out.
void BM_NearCapFrameRoundTrip(benchmark::State& state) {
  const guestagent::BinChunk chunk = NearCapChunk();
  for (auto _ : state) {
    auto payload = base::EncodeJson(chunk);
    auto frame = base::EncodeJson(guestfirmware::Request{1, "bin.stage", {*payload}});
    auto request = base::DecodeJson<guestfirmware::Request>(*frame);
    auto back = base::DecodeJson<guestagent::BinChunk>(request->payload.text);
    if (!back || back->data.size() != chunk.data.size()) state.SkipWithError("round trip");
    benchmark::DoNotOptimize(back);
  }
}

BENCHMARK(BM_EncodeBase64Record)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBase64Record)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSmallRequest);
BENCHMARK(BM_DecodeSmallRequest);
BENCHMARK(BM_NearCapFrameRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
