// The push of the guest's own programs: chunked staging with a digest, test launch, activation.
#include <span>

#include "agent/guestagent/client/client.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"

namespace pelmor::guestagent {

base::Status Client::BinStage(const base::Context& ctx, std::string_view name,
                              const ProgramReader& reader) {
  crypto::Sha256Hasher digest;
  // The reader fills the chunk's own bytes, so that nothing is copied before the encoding.
  BinChunk chunk{std::string(name), 0, base::Bytes(kBinChunkSize), false, ""};
  const std::span<char> buffer(reinterpret_cast<char*>(chunk.data.data()), chunk.data.size());
  for (;; ++chunk.seq) {
    // Fill the chunk; the reader's end makes it the last one, even when it ends a full chunk.
    size_t filled = 0;
    while (filled < buffer.size()) {
      base::Result<size_t> n = reader(buffer.subspan(filled));
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        chunk.last = true;
        break;
      }
      filled += *n;
    }
    chunk.data.resize(filled);
    digest.Update(std::string_view(buffer.data(), filled));
    if (chunk.last) chunk.sha256 = crypto::HexEncode(digest.Finish());
    if (base::Status sent = conn_.Call(ctx, "bin.stage", chunk); !sent) return sent;
    if (chunk.last) return {};
  }
}

base::Status Client::BinTest(const base::Context& ctx, const std::vector<std::string>& names) {
  return conn_.Call(ctx, "bin.test", guestagent::BinTest{names});
}

base::Status Client::BinActivate(const base::Context& ctx, std::string_view release,
                                 const std::vector<std::string>& names) {
  return conn_.Call(ctx, "bin.activate", BinActivation{std::string(release), names});
}

}  // namespace pelmor::guestagent
