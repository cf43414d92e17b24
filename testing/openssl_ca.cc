/*
 * Runs a small certificate authority by calling the `openssl` command in one folder, whose files
 * hold its key, certificate, database and serial. Create lays these down, and Sign depends on them
 * for every later request, working on numbered files of its own and handing back the PEM text. The
 * first step that fails ends the call with its error, and ForTest turns a failed Create into a
 * failed test.
 */
#include "testing/openssl_ca.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/rfc3339.h"
#include "testing/peer.h"

namespace pelmor::testing {
namespace {

// The CA's settings: no subject is unique (tests sign several certificates for one name), and
// only the names the test asks for go into a certificate.
constexpr std::string_view kConfig = R"([ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
unique_subject = no
policy = anything
[anything]
commonName = optional
)";

// Closing before the check flushes the buffer, so a write that fails only then, as on a full disk,
// is still reported.
base::Status writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) return base::Fail(base::Errorf("write {}", path));
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("read {}", path));
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// The program name goes in front of `args`, so args[1] in the error is the subcommand, such as
// "req"; callers must pass at least that.
base::Status openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::RunOptions options;
  options.dir = dir;
  base::RunResult result = base::Run(ctx, args, options);
  cancel();
  if (!result.ok())
    return base::Fail(base::ErrorWithOutput(args[1], result.status.error(), result.output));
  return {};
}

// openssl ca's GeneralizedTime form, "20990101000000Z".
std::string generalizedTime(base::Time t) {
  // RFC 3339 without its separators: any year a certificate may name, 9999 included.
  std::string text = base::FormatRFC3339(t);
  // 2099-01-01T00:00:00Z becomes 20990101000000Z. A fraction of a second would keep its point, so
  // times must be whole seconds.
  std::erase_if(text, [](char c) { return c == '-' || c == ':' || c == 'T'; });
  return text;
}

}  // namespace

bool OpensslCa::Available() { return base::LookPath("openssl").has_value(); }

base::Result<OpensslCa> OpensslCa::Create(std::string dir) {
  if (auto s = writeFile(dir + "/ca.cnf", kConfig); !s) return base::Fail(s.error());
  // `openssl ca` needs its database and serial file to exist before the first signing, and updates
  // both itself afterwards.
  if (auto s = writeFile(dir + "/index.txt", ""); !s) return base::Fail(s.error());
  if (auto s = writeFile(dir + "/serial", "01\n"); !s) return base::Fail(s.error());
  // -nodes leaves the key without a passphrase, so that no later signing stops to ask for one.
  if (auto s = openssl(
          dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "ca.key", "-subj", "/CN=Test CA", "-days", "30", "-out", "ca.pem"});
      !s) {
    return base::Fail(s.error());
  }
  return OpensslCa(std::move(dir));
}

base::Result<std::string> OpensslCa::Sign(std::string_view csr_der,
                                          const std::vector<std::string>& dns_names,
                                          base::Time not_before, base::Time not_after) {
  // The first call uses req1.der, req1.pem, cert1.pem and, with names, ext1. A failed call uses up
  // its number too.
  const std::string n = std::to_string(++signed_);
  const std::string der_path = dir_ + "/req" + n + ".der";
  if (auto s = writeFile(der_path, csr_der); !s) return base::Fail(s.error());
  if (auto s =
          openssl(dir_, {"req", "-inform", "DER", "-in", der_path, "-out", "req" + n + ".pem"});
      !s) {
    return base::Fail(s.error());
  }
  // -batch signs without asking for confirmation, and -notext keeps the readable dump out of the
  // output file.
  std::vector<std::string> args = {"ca",
                                   "-batch",
                                   "-notext",
                                   "-config",
                                   "ca.cnf",
                                   "-cert",
                                   "ca.pem",
                                   "-keyfile",
                                   "ca.key",
                                   "-in",
                                   "req" + n + ".pem",
                                   "-startdate",
                                   generalizedTime(not_before),
                                   "-enddate",
                                   generalizedTime(not_after),
                                   "-out",
                                   "cert" + n + ".pem"};
  // Names a.test and b.test give "subjectAltName=DNS:a.test,DNS:b.test".
  if (!dns_names.empty()) {
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < dns_names.size(); ++i) {
      san += (i == 0 ? "DNS:" : ",DNS:") + dns_names[i];
    }
    if (auto s = writeFile(dir_ + "/ext" + n, san + "\n"); !s) return base::Fail(s.error());
    args.insert(args.end(), {"-extfile", "ext" + n});
  }
  if (auto s = openssl(dir_, std::move(args)); !s) return base::Fail(s.error());
  return readFile(dir_ + "/cert" + n + ".pem");
}

base::Result<std::string> OpensslCa::Sign(std::string_view csr_der,
                                          const std::vector<std::string>& dns_names) {
  // Cut to whole seconds for generalizedTime. At 12:00 the certificate runs from 11:00 to 12:00
  // the next day, 25 hours in all.
  base::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return Sign(csr_der, dns_names, now - std::chrono::hours(1), now + std::chrono::hours(24));
}

std::optional<OpensslCa> OpensslCa::ForTest(std::string dir) {
  if (!Available()) {
    // The macros return from a function of no value.
    [] { PELMOR_SKIP_WITHOUT_PEER("the openssl command is missing"); }();
    // The macro's return left only the lambda, so this function must still return by itself.
    return std::nullopt;
  }
  base::Result<OpensslCa> ca = Create(std::move(dir));
  if (!ca) {
    // A fatal failure, so that the test's body does not run.
    [&] { FAIL() << ca.error().message(); }();
    return std::nullopt;
  }
  return std::move(*ca);
}

}  // namespace pelmor::testing
