// The runner's certificate step: the guest's certificate read back hourly, a new one requested
// when it is missing, not for the name, or close to its end.
#include <algorithm>

#include "agent/host/flock/nesk_runner.h"
#include "base/crypto/cert_check.h"
#include "base/crypto/ecdsa_p256.h"
#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/duration.h"
#include "base/rfc3339.h"
#include "shared/nesk/nesk.h"

namespace pelmor::host {
namespace {

constexpr base::Duration kReadCertTimeout = std::chrono::seconds(5);
constexpr base::Duration kWriteCertTimeout = std::chrono::seconds(30);

neskIssued failedIssue(base::Error err) {
  return neskIssued{"", "", base::kZeroTime, base::kZeroTime, std::move(err)};
}

// Makes a key and a request, has the service sign it and checks what comes back: the chain's
// first certificate must carry the new key, cover the name and be valid now.
neskIssued issue(const base::Context& ctx, cloud::NeskClient& cl,
                 const crypto::Ed25519PrivateKey& flock_key, const std::string& flock,
                 const std::string& domain, base::Time now) {
  const nesk::CertNames names = nesk::Names(flock, domain);
  base::Result<crypto::EcdsaP256Key> key = crypto::EcdsaP256Key::Generate();
  if (!key) return failedIssue(key.error());
  base::Result<std::string> csr = key->CreateCsr(names.name, {names.name, names.wildcard});
  if (!csr) return failedIssue(csr.error());
  base::Result<std::string> pem = key->Sec1Pem();
  if (!pem) return failedIssue(pem.error());
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string sig = flock_key.Sign(nesk::CanonicalCert(flock, *csr, ts));
  base::Result<std::string> chain = cl.Cert(
      ctx, {flock, base::Bytes(csr->begin(), csr->end()), ts, base::Bytes(sig.begin(), sig.end())});
  if (!chain) return failedIssue(chain.error());
  auto [from, until] = neskCertValidity(*chain, names.name);
  if (until == base::kZeroTime) {
    return failedIssue(base::Error("the issued certificate does not cover the flock's names"));
  }
  if (base::Status fits = crypto::CheckCertificate(*chain, *pem, names.name, now); !fits) {
    return failedIssue(base::Wrapf(fits.error(), "the issued certificate cannot serve"));
  }
  return neskIssued{std::move(*chain), std::move(*pem), from, until, std::nullopt};
}

}  // namespace

std::pair<base::Time, base::Time> neskCertValidity(std::string_view pem, std::string_view name) {
  std::vector<crypto::PemBlock> blocks = crypto::DecodePem(pem);
  if (blocks.empty()) return {base::kZeroTime, base::kZeroTime};
  base::Result<crypto::Certificate> cert = crypto::Certificate::FromDer(blocks[0].bytes);
  if (!cert || !cert->MatchesHost(name)) return {base::kZeroTime, base::kZeroTime};
  return {cert->NotBefore(), cert->NotAfter()};
}

base::Time neskCertExpiry(std::string_view pem, std::string_view name) {
  return neskCertValidity(pem, name).second;
}

bool neskRenewDue(base::Time from, base::Time until, base::Time now) {
  if (until == base::kZeroTime) return true;
  // A short-lived certificate would sit inside a fixed 30-day window from its first hour and be
  // asked for again every hour: it is renewed in the last third of its life instead.
  const base::Duration window = std::min(kNeskRenewWindow, (until - from) / 3);
  return until - now < window;
}

void neskRunner::certificate(const base::Context& ctx, neskGuest& guest, base::Time now,
                             const base::Logf& logf) {
  if (renewing_ != nullptr) {
    std::optional<neskIssued> got = renewing_->take();
    if (!got) return;
    renewing_.reset();
    if (got->err) {
      next_renew_ = now + kNeskRenewRetry;
      logf("nesk: certificate: {} (retrying in {})", *got->err,
           base::FormatDuration(kNeskRenewRetry));
      return;
    }
    auto [bounded, cancel] = base::WithTimeout(ctx, kWriteCertTimeout);
    base::Status written = guest.WriteCert(bounded, got->cert, got->key);
    cancel();
    if (!written) {
      next_renew_ = now + kNeskRenewRetry;
      logf("nesk: certificate issued but not written: {} (retrying in {})", written.error(),
           base::FormatDuration(kNeskRenewRetry));
      return;
    }
    cert_from_ = got->from;
    cert_until_ = got->until;
    cert_read_ = now;
    logf("nesk: certificate for {} written, valid until {}", name(),
         base::FormatRFC3339(got->until));
    return;
  }
  if (cert_read_ == base::kZeroTime || now - cert_read_ >= kNeskCertRecheck) {
    auto [bounded, cancel] = base::WithTimeout(ctx, kReadCertTimeout);
    base::Result<std::string> text = guest.ReadCert(bounded);
    cancel();
    if (!text) return;
    std::tie(cert_from_, cert_until_) = neskCertValidity(*text, name());
    cert_read_ = now;
  }
  if (neskRenewDue(cert_from_, cert_until_, now) && now >= next_renew_) {
    next_renew_ = now + kNeskRenewRetry;
    renewing_ = std::make_shared<neskSlot<neskIssued>>();
    tasks_.Go([ctx, cl = cl_, key = *key_, flock = cfg_.flock_name, domain = cfg_.nesk_domain, now,
               slot = renewing_] { slot->put(issue(ctx, *cl, key, flock, domain, now)); });
    logf("nesk: requesting a certificate for {}", name());
  }
}

}  // namespace pelmor::host
