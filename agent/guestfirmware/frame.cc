#include "agent/guestfirmware/frame.h"

#include <array>
#include <cstdint>

namespace pelmor::guestfirmware {

namespace {

base::Error TooLarge(uint64_t length) {
  return base::Errorf("guestfirmware: frame too large ({} bytes)", length);
}

// Fills buffer completely: kErrEOF when the stream ends before the first byte, kErrUnexpectedEOF
// when it ends after some.
base::Status ReadFull(const base::Context& ctx, Stream& stream, std::span<char> buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    auto n = stream.Read(ctx, buffer.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::Error(got == 0 ? kErrEOF : kErrUnexpectedEOF));
    got += *n;
  }
  return {};
}

}  // namespace

base::Status WriteFrame(const base::Context& ctx, Stream& stream, std::string_view body,
                        size_t* written) {
  if (written) *written = 0;
  if (body.size() > kMaxFrameBody) return base::Fail(TooLarge(body.size()));
  std::string frame;
  frame.reserve(4 + body.size());
  const auto length = static_cast<uint32_t>(body.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(body);
  return stream.Write(ctx, frame, written);
}

base::Result<std::string> ReadFrame(const base::Context& ctx, Stream& stream) {
  std::array<char, 4> header;
  if (auto status = ReadFull(ctx, stream, header); !status) return base::Fail(status.error());
  uint32_t length = 0;
  for (char byte : header) length = (length << 8) | static_cast<uint8_t>(byte);
  if (length > kMaxFrameBody) return base::Fail(TooLarge(length));
  std::string body(length, '\0');
  if (length == 0) return body;
  if (auto status = ReadFull(ctx, stream, body); !status) return base::Fail(status.error());
  return body;
}

}  // namespace pelmor::guestfirmware
