// One artifact: streamed from the channel to disk through SHA-256, checked, then expanded.
#include <zstd.h>

#include <memory>
#include <optional>

#include "agent/install/errors.h"
#include "agent/install/fetcher.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/input_file.h"
#include "base/quote.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::install {
namespace {

// Accepts a single path component only, because the name is appended to both the target directory
// and the source. "agent.zst" passes; "", "..", "a/b" and "a\b" do not, nor does the manifest's
// own name, which an artifact must not take.
bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == kManifestName) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  // A drive letter makes a Windows path of it ("C:x").
  if (name.size() >= 2 && name[1] == ':') return false;
  return true;
}

using Output = std::unique_ptr<atomicfile::internal::Handle>;

// A new file with exactly the artifact's mode; nothing at the path, a link included, is followed
// or replaced.
base::Result<Output> createNew(const std::string& path, uint32_t mode) {
  // Mode 0 stands for 0644; otherwise the permission, setuid, setgid and sticky bits are kept and
  // higher bits dropped.
  mode_t m = mode == 0 ? 0644 : static_cast<mode_t>(mode & 07777);
  return atomicfile::internal::systemFilesystem().createExclusive(path, m);
}

}  // namespace

// Checks the entry before sending anything, then lets the two callbacks create the file and feed
// each piece of the body to both the hash and the disk. Size and digest are judged only once the
// transfer is over and the file closed.
base::Status Fetcher::fetchArtifact(const base::Context& ctx, const std::string& source,
                                    const std::string& directory, const Entry& entry) const {
  const std::string& name = entry.name;
  if (entry.size < 0 || entry.size > kMaxArtifactSize) {
    return base::Fail(
        Refuse(kErrArtifactMismatch, "{} declares out-of-range size {}", name, entry.size));
  }
  if (!plainName(name)) {
    return base::Fail(Refuse(kErrArtifactMismatch, "unsafe artifact name {}", base::Quote(name)));
  }
  const std::string path = directory + "/" + name;
  const int64_t cap = entry.size + 1;  // one byte past the size tells a longer body

  std::optional<base::Error> failure;  // ours, not the transfer's
  std::string status;
  Output fd;
  crypto::Sha256Hasher hasher;
  int64_t count = 0;
  http::ClientRequest request;
  // Creating the file here means that a response with a status other than 200 leaves nothing on
  // disk.
  request.on_head = [&](const http::ClientResponse& head) -> base::Status {
    if (head.status_code != 200) {
      failure = base::Errorf("install: fetch {}: status {}", name, head.status);
      return base::Fail(*failure);
    }
    base::Result<Output> created = createNew(path, entry.mode);
    if (!created) {
      failure = base::Wrapf(created.error(), "install: create {}", name);
      return base::Fail(*failure);
    }
    fd = std::move(*created);
    return {};
  };
  request.body_sink = [&](std::string_view piece) -> base::Status {
    // Never takes more than cap bytes in total. For a declared size of 10 the cap is 11, so a
    // first piece of 16 bytes is cut to 11, which is enough to prove the body too long.
    piece = piece.substr(0, static_cast<size_t>(std::min<int64_t>(cap - count, piece.size())));
    hasher.Update(piece);
    count += static_cast<int64_t>(piece.size());
    if (base::Status w = fd->Write(piece); !w) {
      failure = base::Wrapf(w.error(), "install: download {}", name);
      return base::Fail(*failure);
    }
    // Stops the transfer without setting failure, so that the size check below reports the
    // mismatch.
    if (count >= cap) return base::Fail(base::Error("past the declared size"));
    return {};
  };
  base::Result<http::ClientResponse> response = send(ctx, source + "/" + name, std::move(request));
  // A callback's own error comes first, since the transfer's error would only be its consequence.
  if (failure) return base::Fail(*failure);
  // With count at cap the transfer failed because the sink stopped it, so that case goes on to the
  // size check.
  if (!response && count < cap) {
    // No response at all, or one that broke off in its body.
    if (!fd) return base::Fail(base::Wrapf(response.error(), "install: fetch {}", name));
    return base::Fail(base::Wrapf(response.error(), "install: download {}", name));
  }
  if (base::Status closed = fd->Close(); !closed) {
    return base::Fail(base::Wrapf(closed.error(), "install: close {}", name));
  }
  if (count != entry.size) {
    return base::Fail(
        Refuse(kErrArtifactMismatch, "{} is {} bytes, manifest says {}", name, count, entry.size));
  }
  std::string digest = crypto::HexEncode(hasher.Finish());
  // Compared as text, so the manifest's digest must use the same letter case as HexEncode.
  if (digest != entry.sha256) {
    return base::Fail(
        Refuse(kErrArtifactMismatch, "{} sha256 {} != manifest {}", name, digest, entry.sha256));
  }
  // Only a verified archive is ever decoded.
  if (name.ends_with(".zst")) return internal::expand(path, entry.mode, expand_ceiling);
  return {};
}

namespace internal {

// Decompresses the archive beside itself and removes it on success. The last four characters of
// the path are cut off unchecked, so the caller must pass a name ending in ".zst": "dir/agent.zst"
// becomes "dir/agent". The output must not exist yet.
base::Status expand(const std::string& path, uint32_t mode, int64_t ceiling) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string out_path = path.substr(0, path.size() - 4);
  const std::string out_name = out_path.substr(out_path.rfind('/') + 1);
  std::optional<base::InputFile> in;
  if (base::Result<base::InputFile> opened = base::InputFile::Open(path); opened) {
    in = std::move(*opened);
  } else {
    return base::Fail(base::Wrapf(opened.error(), "install: open {}", name));
  }
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return base::Fail(base::Errorf("install: zstd reader for {}: out of memory", name));
  base::Result<Output> out = createNew(out_path, mode);
  if (!out) return base::Fail(base::Wrapf(out.error(), "install: create {}", out_name));

  std::string in_buf(ZSTD_DStreamInSize(), '\0');
  std::string out_buf(ZSTD_DStreamOutSize(), '\0');
  int64_t written = 0;
  // The decoder's latest result: 0 once a frame is fully decoded and flushed, otherwise a sign
  // that more input or output is due.
  size_t last = 0;
  // Tells an empty archive, which never reaches the decoder, from one that ended cleanly with last
  // at 0.
  bool any = false;
  auto decodeFail = [&](const base::Error& err) {
    return base::Fail(base::Wrapf(err, "install: decompress {}", name));
  };
  while (true) {
    base::Result<size_t> n = in->Read(in_buf.data(), in_buf.size());
    if (!n) return decodeFail(n.error());
    if (*n == 0) break;
    any = true;
    ZSTD_inBuffer input{in_buf.data(), *n, 0};
    // One input block can expand to many output buffers, so it is fed until the decoder has
    // consumed it all.
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(last)) {
        return decodeFail(base::Errorf("zstd: {}", ZSTD_getErrorName(last)));
      }
      // Writes at most one byte past the ceiling. With a ceiling of 100, 90 written and 20
      // decoded, room is 11, so 101 bytes are written and the archive is refused; exactly 100
      // would pass.
      int64_t room = ceiling + 1 - written;
      size_t keep = static_cast<size_t>(std::min<int64_t>(room, output.pos));
      if (base::Status w = (*out)->Write(std::string_view(out_buf.data(), keep)); !w) {
        return decodeFail(w.error());
      }
      written += static_cast<int64_t>(keep);
      if (written > ceiling) {
        return base::Fail(
            Refuse(kErrArtifactMismatch, "{} expands past the {}-byte ceiling", name, ceiling));
      }
    }
  }
  // Drain what the decoder still holds after the last input byte.
  while (any && last != 0) {
    ZSTD_inBuffer input{nullptr, 0, 0};
    ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(last)) return decodeFail(base::Errorf("zstd: {}", ZSTD_getErrorName(last)));
    // No output without new input means that the decoder is waiting for bytes that do not exist;
    // last stays nonzero and the check below reports the early end.
    if (output.pos == 0) break;
    int64_t room = ceiling + 1 - written;
    size_t keep = static_cast<size_t>(std::min<int64_t>(room, output.pos));
    if (base::Status w = (*out)->Write(std::string_view(out_buf.data(), keep)); !w) {
      return decodeFail(w.error());
    }
    written += static_cast<int64_t>(keep);
    if (written > ceiling) {
      return base::Fail(
          Refuse(kErrArtifactMismatch, "{} expands past the {}-byte ceiling", name, ceiling));
    }
  }
  if (!any || last != 0) return decodeFail(base::Error("zstd: the compressed data ends early"));
  if (base::Status closed = (*out)->Close(); !closed) {
    return base::Fail(base::Wrapf(closed.error(), "install: close {}", out_name));
  }
  // Close the archive before removing it, as Windows can refuse to delete an open file.
  in.reset();
  if (base::Status removed = atomicfile::internal::systemFilesystem().remove(path); !removed) {
    return base::Fail(base::Wrapf(removed.error(), "install: remove {}", name));
  }
  return {};
}

}  // namespace internal
}  // namespace pelmor::install
