// Cross-checks against the `openssl` command line: what we sign, request and encode must be what
// OpenSSL's own tools accept, and the other way round.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto/ecdsa_p256.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/pem.h"
#include "base/process.h"
#include "testing/peer.h"

namespace pelmor::crypto {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

Outcome RunCommand(const std::vector<std::string>& argv) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::RunResult result = base::Run(ctx, argv);
  cancel();
  return Outcome{result.exit.code, result.output};
}

class OpensslPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("openssl")) PELMOR_SKIP_WITHOUT_PEER("the openssl command is missing");
    char pattern[] = "/tmp/openssl_peer_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }
  void Write(std::string_view name, std::string_view contents) const {
    std::ofstream(Path(name), std::ios::binary) << contents;
  }
  std::string Read(std::string_view name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }
  void ExpectRuns(const std::vector<std::string>& argv) const {
    Outcome outcome = RunCommand(argv);
    EXPECT_EQ(outcome.exit_code, 0) << argv[1] << ": " << outcome.output;
  }

  fs::path dir_;
};

TEST_F(OpensslPeerTest, OpensslVerifiesOurEd25519Signatures) {
  auto key = Ed25519PrivateKey::Generate().value();
  std::string message = "a release manifest\n";
  Write("message", message);
  Write("signature", key.Sign(message));
  Write("public.pem", key.PublicKey().Pem());
  ExpectRuns({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", Path("public.pem"), "-rawin",
              "-in", Path("message"), "-sigfile", Path("signature")});
  // And OpenSSL reads our private key encoding to the same public key.
  Write("private.pem", key.Pem());
  ExpectRuns(
      {"openssl", "pkey", "-in", Path("private.pem"), "-pubout", "-out", Path("derived.pem")});
  EXPECT_EQ(Read("derived.pem"), key.PublicKey().Pem());

  Write("message", message + "x");
  EXPECT_NE(RunCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", Path("public.pem"),
                        "-rawin", "-in", Path("message"), "-sigfile", Path("signature")})
                .exit_code,
            0);
}

TEST_F(OpensslPeerTest, WeVerifyOpensslEd25519Signatures) {
  ExpectRuns({"openssl", "genpkey", "-algorithm", "ED25519", "-out", Path("private.pem")});
  ExpectRuns(
      {"openssl", "pkey", "-in", Path("private.pem"), "-pubout", "-out", Path("public.pem")});
  std::string message(1000, 'm');
  Write("message", message);
  ExpectRuns({"openssl", "pkeyutl", "-sign", "-inkey", Path("private.pem"), "-rawin", "-in",
              Path("message"), "-out", Path("signature")});

  auto public_key = Ed25519PublicKey::FromPem(Read("public.pem"));
  ASSERT_TRUE(public_key.has_value()) << public_key.error().message();
  std::string signature = Read("signature");
  EXPECT_TRUE(public_key->Verify(message, signature));
  EXPECT_FALSE(public_key->Verify(message + "!", signature));

  auto private_key = Ed25519PrivateKey::FromPem(Read("private.pem"));
  ASSERT_TRUE(private_key.has_value()) << private_key.error().message();
  EXPECT_EQ(private_key->PublicKey(), *public_key);
  // Ed25519 is deterministic: the same key signs the same bytes identically.
  EXPECT_EQ(private_key->Sign(message), signature);
}

TEST_F(OpensslPeerTest, OpensslAcceptsOurCsr) {
  auto key = EcdsaP256Key::Generate().value();
  std::string der = key.CreateCsr("oak.example", {"oak.example", "*.oak.example"}).value();
  Write("request.pem", EncodePem("CERTIFICATE REQUEST", der));
  Outcome verified =
      RunCommand({"openssl", "req", "-in", Path("request.pem"), "-verify", "-noout", "-text"});
  ASSERT_EQ(verified.exit_code, 0) << verified.output;
  EXPECT_NE(verified.output.find("Subject: CN = oak.example"), std::string::npos)
      << verified.output;
  EXPECT_NE(verified.output.find("DNS:oak.example, DNS:*.oak.example"), std::string::npos)
      << verified.output;
  EXPECT_NE(verified.output.find("ecdsa-with-SHA256"), std::string::npos) << verified.output;
  EXPECT_NE(verified.output.find("NIST CURVE: P-256"), std::string::npos) << verified.output;
}

TEST_F(OpensslPeerTest, Sec1KeysTravelBothWays) {
  auto key = EcdsaP256Key::Generate().value();
  Write("ours.pem", key.Sec1Pem().value());
  Outcome checked = RunCommand({"openssl", "ec", "-in", Path("ours.pem"), "-check", "-noout"});
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_NE(checked.output.find("EC Key valid."), std::string::npos) << checked.output;
  ExpectRuns({"openssl", "ec", "-in", Path("ours.pem"), "-pubout", "-outform", "DER", "-out",
              Path("public.der")});
  EXPECT_EQ(Read("public.der"), key.PublicKeyDer().value());

  // OpenSSL's own SEC 1 key reads back and re-encodes to the very same bytes.
  ExpectRuns({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
              Path("theirs.pem")});
  std::string theirs = Read("theirs.pem");
  ASSERT_TRUE(theirs.starts_with("-----BEGIN EC PRIVATE KEY-----")) << theirs;
  auto read_back = EcdsaP256Key::FromSec1Pem(theirs);
  ASSERT_TRUE(read_back.has_value()) << read_back.error().message();
  EXPECT_EQ(read_back->Sec1Pem().value(), theirs);
}

}  // namespace
}  // namespace pelmor::crypto
