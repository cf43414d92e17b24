// The control channel's frame reader on arbitrary bytes, delivered in uneven pieces: no crash and
// no hang; every read ends in a body, the end of the stream or a frame that is too large; and a
// request read from a body goes out and comes back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"

namespace {

using namespace pelmor;

// Hands out the input a few bytes at a time, the piece sizes cycling as a slow peer's might;
// what is written is kept.
class BytesStream : public guestfirmware::Stream {
 public:
  explicit BytesStream(std::string_view in) : in_(in) {}
  base::Result<size_t> Read(const base::Context&, std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), in_.size(), 1 + reads_++ % 7});
    std::copy_n(in_.data(), n, buffer.data());
    in_.remove_prefix(n);
    return n;
  }
  base::Status Write(const base::Context&, std::string_view data,
                     size_t* written = nullptr) override {
    out_.append(data);
    if (written != nullptr) *written = data.size();
    return {};
  }
  void Close() override {}
  const std::string& out() const { return out_; }

 private:
  std::string_view in_;
  std::size_t reads_ = 0;
  std::string out_;
};

const base::Context kCtx = base::Context::Background();

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesStream in(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    base::Result<std::string> body = guestfirmware::ReadFrame(kCtx, in);
    if (!body) {
      const base::Error& e = body.error();
      Check(e.Is(guestfirmware::kErrEOF) || e.Is(guestfirmware::kErrUnexpectedEOF) ||
            e.message().starts_with("guestfirmware: frame too large ("));
      return 0;
    }
    Check(body->size() <= guestfirmware::kMaxFrameBody);
    base::Result<guestfirmware::Request> request =
        base::DecodeJson<guestfirmware::Request>(*body, base::DecodeMode::kStrict);
    if (!request) continue;
    base::Result<std::string> text = base::EncodeJson(*request);
    Check(text.has_value());
    BytesStream echo("");
    Check(guestfirmware::WriteFrame(kCtx, echo, *text).has_value());
    BytesStream back(echo.out());
    base::Result<std::string> again = guestfirmware::ReadFrame(kCtx, back);
    Check(again.has_value() && *again == *text);
    base::Result<guestfirmware::Request> decoded = base::DecodeJson<guestfirmware::Request>(*again);
    Check(decoded && decoded->id == request->id && decoded->verb == request->verb &&
          *base::EncodeJson(*decoded) == *text);
  }
}
