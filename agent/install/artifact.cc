// One artifact: streamed from the channel to disk through SHA-256, checked, then expanded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <optional>

#include "agent/install/errors.h"
#include "agent/install/fetcher.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/quote.h"
#include "base/unique_fd.h"

namespace pelmor::install {
namespace {

bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == kManifestName) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  // A drive letter makes a Windows path of it ("C:x").
  if (name.size() >= 2 && name[1] == ':') return false;
  return true;
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<base::UniqueFd> createNew(const std::string& path, uint32_t mode) {
  mode_t m = mode == 0 ? 0644 : static_cast<mode_t>(mode & 07777);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m));
  if (fd.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  if (::fchmod(fd.get(), m) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  return fd;
}

base::Status closeFd(base::UniqueFd& fd, const std::string& path) {
  if (::close(fd.release()) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path));
  return {};
}

}  // namespace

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
  base::UniqueFd fd;
  crypto::Sha256Hasher hasher;
  int64_t count = 0;
  http::ClientRequest request;
  request.on_head = [&](const http::ClientResponse& head) -> base::Status {
    if (head.status_code != 200) {
      failure = base::Errorf("install: fetch {}: status {}", name, head.status);
      return base::Fail(*failure);
    }
    base::Result<base::UniqueFd> created = createNew(path, entry.mode);
    if (!created) {
      failure = base::Wrapf(created.error(), "install: create {}", name);
      return base::Fail(*failure);
    }
    fd = std::move(*created);
    return {};
  };
  request.body_sink = [&](std::string_view piece) -> base::Status {
    piece = piece.substr(0, static_cast<size_t>(std::min<int64_t>(cap - count, piece.size())));
    hasher.Update(piece);
    count += static_cast<int64_t>(piece.size());
    if (base::Status w = writeAll(fd.get(), piece, path); !w) {
      failure = base::Wrapf(w.error(), "install: download {}", name);
      return base::Fail(*failure);
    }
    if (count >= cap) return base::Fail(base::Error("past the declared size"));
    return {};
  };
  base::Result<http::ClientResponse> response = send(ctx, source + "/" + name, std::move(request));
  if (failure) return base::Fail(*failure);
  if (!response && count < cap) {
    // No response at all, or one that broke off in its body.
    if (fd.get() < 0) return base::Fail(base::Wrapf(response.error(), "install: fetch {}", name));
    return base::Fail(base::Wrapf(response.error(), "install: download {}", name));
  }
  if (base::Status closed = closeFd(fd, path); !closed) {
    return base::Fail(base::Wrapf(closed.error(), "install: close {}", name));
  }
  if (count != entry.size) {
    return base::Fail(
        Refuse(kErrArtifactMismatch, "{} is {} bytes, manifest says {}", name, count, entry.size));
  }
  std::string digest = crypto::HexEncode(hasher.Finish());
  if (digest != entry.sha256) {
    return base::Fail(
        Refuse(kErrArtifactMismatch, "{} sha256 {} != manifest {}", name, digest, entry.sha256));
  }
  // Only a verified archive is ever decoded.
  if (name.ends_with(".zst")) return internal::expand(path, entry.mode, expand_ceiling);
  return {};
}

namespace internal {

base::Status expand(const std::string& path, uint32_t mode, int64_t ceiling) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string out_path = path.substr(0, path.size() - 4);
  const std::string out_name = out_path.substr(out_path.rfind('/') + 1);
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "open", path), "install: open {}", name));
  }
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return base::Fail(base::Errorf("install: zstd reader for {}: out of memory", name));
  base::Result<base::UniqueFd> out = createNew(out_path, mode);
  if (!out) return base::Fail(base::Wrapf(out.error(), "install: create {}", out_name));

  std::string in_buf(ZSTD_DStreamInSize(), '\0');
  std::string out_buf(ZSTD_DStreamOutSize(), '\0');
  int64_t written = 0;
  size_t last = 0;
  bool any = false;
  auto decodeFail = [&](const base::Error& err) {
    return base::Fail(base::Wrapf(err, "install: decompress {}", name));
  };
  while (true) {
    ssize_t n = ::read(in.get(), in_buf.data(), in_buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return decodeFail(base::Error::FromErrno(errno, "read", path));
    if (n == 0) break;
    any = true;
    ZSTD_inBuffer input{in_buf.data(), static_cast<size_t>(n), 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(last)) {
        return decodeFail(base::Errorf("zstd: {}", ZSTD_getErrorName(last)));
      }
      int64_t room = ceiling + 1 - written;
      size_t keep = static_cast<size_t>(std::min<int64_t>(room, output.pos));
      if (base::Status w = writeAll(out->get(), std::string_view(out_buf.data(), keep), out_path);
          !w) {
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
    if (output.pos == 0) break;
    int64_t room = ceiling + 1 - written;
    size_t keep = static_cast<size_t>(std::min<int64_t>(room, output.pos));
    if (base::Status w = writeAll(out->get(), std::string_view(out_buf.data(), keep), out_path);
        !w) {
      return decodeFail(w.error());
    }
    written += static_cast<int64_t>(keep);
    if (written > ceiling) {
      return base::Fail(
          Refuse(kErrArtifactMismatch, "{} expands past the {}-byte ceiling", name, ceiling));
    }
  }
  if (!any || last != 0) return decodeFail(base::Error("zstd: the compressed data ends early"));
  if (base::Status closed = closeFd(*out, out_path); !closed) {
    return base::Fail(base::Wrapf(closed.error(), "install: close {}", out_name));
  }
  (void)::close(in.release());
  if (::unlink(path.c_str()) != 0) {
    return base::Fail(
        base::Wrapf(base::Error::FromErrno(errno, "remove", path), "install: remove {}", name));
  }
  return {};
}

}  // namespace internal
}  // namespace pelmor::install
