/*
 * Wraps OpenSSL's X509 object in a value type that shares it by reference count. FromDer creates
 * the object, and ParsePem decodes text blocks and passes the certificates among them to it. The
 * accessors copy what they read into strings or base::Time, while MatchesHost and VerifyChain
 * judge the certificate against a host or a CA file. Where a failed OpenSSL call becomes an
 * ordinary answer, such as an empty string, the error queue is cleared so that stale entries do
 * not linger for later calls.
 */
#include "base/crypto/x509.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "base/crypto/openssl_util.h"
#include "base/crypto/pem.h"

namespace pelmor::crypto {
namespace {

using internal::OpenSslError;

using StorePtr = std::unique_ptr<X509_STORE, internal::Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, internal::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees the stack but not its elements: VerifyChain pushes pointers that still belong to
// Certificate objects.
void FreeCertStack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using CertStackPtr =
    std::unique_ptr<STACK_OF(X509), internal::Deleter<STACK_OF(X509), FreeCertStack>>;

// Frees the elements as well, since DnsNames receives a freshly decoded list that it owns
// entirely.
void FreeGeneralNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }

// A missing or unreadable time yields kZeroTime instead of an error, so callers cannot tell the
// two apart.
base::Time ToTime(const ASN1_TIME* asn1) {
  std::tm tm{};
  if (asn1 == nullptr || ASN1_TIME_to_tm(asn1, &tm) != 1) {
    internal::ClearOpenSslErrors();
    return base::kZeroTime;
  }
  // timegm in calendar arithmetic, which every system's library has.
  const std::chrono::sys_days day{std::chrono::year(tm.tm_year + 1900) /
                                  std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                                  std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  // tm_year 70, tm_mon 0 and tm_mday 2 at midnight make day 1 of the epoch, hence 86400 seconds.
  const std::chrono::seconds seconds = day.time_since_epoch() + std::chrono::hours(tm.tm_hour) +
                                       std::chrono::minutes(tm.tm_min) +
                                       std::chrono::seconds(tm.tm_sec);
  return base::Time::FromUnix(seconds.count(), 0);
}

// The address in `host` as 4 or 16 bytes, IPv4-mapped IPv6 addresses as 4 (Go's net.IP.Equal
// treats the two forms as one); empty when `host` is not an address.
std::string IpBytes(std::string_view host) {
  // inet_pton expects a terminated string, which a string_view does not promise.
  std::string text(host);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    return std::string(reinterpret_cast<char*>(buffer), 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buffer)) {
      return std::string(reinterpret_cast<char*>(buffer + 12), 4);
    }
    return std::string(reinterpret_cast<char*>(buffer), 16);
  }
  return {};
}

}  // namespace

base::Result<Certificate> Certificate::FromDer(std::string_view der) {
  const unsigned char* p = internal::Uchars(der);
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return base::Fail(OpenSslError("x509: malformed certificate"));
  // Ownership is taken before the length check, so the early return below still frees the
  // certificate.
  std::shared_ptr<X509> cert(raw, X509_free);
  // d2i_X509 moves p just past what it consumed; anything short of the end means extra bytes.
  if (p != internal::Uchars(der) + der.size()) {
    return base::Fail(base::Error("x509: trailing data after certificate"));
  }
  return Certificate(std::move(cert));
}

base::Result<std::vector<Certificate>> Certificate::ParsePem(std::string_view pem) {
  std::vector<Certificate> certs;
  for (const PemBlock& block : DecodePem(pem)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = FromDer(block.bytes);
    // One bad block fails the whole text, and the certificates parsed before it are dropped.
    if (!cert) return base::Fail(cert.error());
    certs.push_back(std::move(*cert));
  }
  if (certs.empty()) return base::Fail(base::Error("x509: no certificate in PEM text"));
  return certs;
}

std::string Certificate::Der() const {
  auto der = internal::ToDer<X509>(cert_.get(), i2d_X509, "x509: encode certificate");
  if (!der) internal::DieOnOpenSsl(der.error().message());
  return *der;
}

std::string Certificate::Subject() const {
  internal::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert_.get()), 0, XN_FLAG_RFC2253) < 0) {
    internal::DieOnOpenSsl("x509: print subject");
  }
  return internal::BioContents(bio.get());
}

std::string Certificate::CommonName() const {
  X509_NAME* subject = X509_get_subject_name(cert_.get());
  // Searching from -1 starts at the first entry, so a subject with several common names yields the
  // first.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) {
    internal::ClearOpenSslErrors();
    return {};
  }
  // OpenSSL allocated utf8, so it is copied by length and then released with OPENSSL_free.
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

std::vector<std::string> Certificate::DnsNames() const {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  // Null covers both an absent extension and one that does not decode; either way the list is
  // empty.
  if (names == nullptr) {
    internal::ClearOpenSslErrors();
    return out;
  }
  std::unique_ptr<GENERAL_NAMES, internal::Deleter<GENERAL_NAMES, FreeGeneralNames>> owned(names);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  return out;
}

base::Time Certificate::NotBefore() const { return ToTime(X509_get0_notBefore(cert_.get())); }
base::Time Certificate::NotAfter() const { return ToTime(X509_get0_notAfter(cert_.get())); }

bool Certificate::MatchesHost(std::string_view host) const {
  std::string_view candidate_ip = host;
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
    // Brackets come off only for the address test. "[oak.example]" is no address, so it goes on to
    // the name comparison with its brackets and fails.
    candidate_ip = host.substr(1, host.size() - 2);
  }
  int result;
  if (std::string ip = IpBytes(candidate_ip); !ip.empty()) {
    result = X509_check_ip(cert_.get(), internal::Uchars(ip), ip.size(), 0);
  } else {
    // Go compares names without one trailing dot and never looks at the subject; a leading dot,
    // which OpenSSL reads as "any name under", is an empty label that matches nothing.
    if (host.ends_with('.')) host.remove_suffix(1);
    // The empty name has to be caught here, because X509_check_host takes a length of zero as a
    // request to measure the string itself; "." becomes empty once its dot is removed.
    bool empty_label =
        host.empty() || host.starts_with('.') || host.find("..") != std::string_view::npos;
    result = empty_label ? 0
                         : X509_check_host(cert_.get(), host.data(), host.size(),
                                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                           nullptr);
  }
  internal::ClearOpenSslErrors();
  // Both checks return 1 for a match, 0 for none and a negative value on error, so an error counts
  // as no match.
  return result == 1;
}

base::Status Certificate::VerifyChain(std::span<const Certificate> intermediates,
                                      const std::string& ca_file, base::Time at) const {
  // The store is built anew on each call and the CA file read again, so roots from an earlier call
  // never carry over.
  StorePtr store(X509_STORE_new());
  if (!store) return base::Fail(OpenSslError("x509: store"));
  if (X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
    return base::Fail(OpenSslError("x509: load CA file " + ca_file));
  }
  CertStackPtr chain(sk_X509_new_null());
  if (!chain) return base::Fail(OpenSslError("x509: chain"));
  for (const Certificate& cert : intermediates) {
    if (sk_X509_push(chain.get(), cert.cert_.get()) == 0) {
      return base::Fail(OpenSslError("x509: chain"));
    }
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert_.get(), chain.get()) != 1) {
    return base::Fail(OpenSslError("x509: verify"));
  }
  // This must follow init, which sets up fresh parameters; without it OpenSSL would judge validity
  // by the current clock.
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at.UnixSeconds()));
  int verified = X509_verify_cert(ctx.get());
  // The reason is kept in the context, not in the error queue, so clearing the queue does not lose
  // it.
  int code = X509_STORE_CTX_get_error(ctx.get());
  internal::ClearOpenSslErrors();
  if (verified == 1) return {};
  return base::Fail(base::Errorf("x509: {}", X509_verify_cert_error_string(code)));
}

}  // namespace pelmor::crypto
