// The push of the guest's own programs: chunked staging with a digest, test launch, activation.
#include <vector>

#include "agent/guestagent/client.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"

namespace pelmor::guestagent {

base::Status Client::BinStage(const base::Context& ctx, std::string_view name,
                              const ProgramReader& reader) {
  crypto::Sha256Hasher digest;
  std::vector<char> buffer(kBinChunkSize);
  for (int64_t seq = 0;; ++seq) {
    // Fill the chunk; the reader's end makes it the last one, even when it ends a full chunk.
    size_t filled = 0;
    bool last = false;
    while (filled < buffer.size()) {
      base::Result<size_t> n = reader(std::span<char>(buffer).subspan(filled));
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        last = true;
        break;
      }
      filled += *n;
    }
    std::string_view data(buffer.data(), filled);
    digest.Update(data);
    BinChunk chunk{std::string(name), seq, base::Bytes(data.begin(), data.end()), last, ""};
    if (last) chunk.sha256 = crypto::HexEncode(digest.Finish());
    if (base::Status sent = conn_.Call(ctx, "bin.stage", chunk); !sent) return sent;
    if (last) return {};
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
