/*
 * Exercises the keyring from PEM text to verdict. Key pairs generated for each test supply the
 * signatures, while fixed PEM keys of other algorithms supply the blocks to refuse. Most error
 * checks compare the exact message or the sentinel, so rewording an error or reordering the checks
 * in Verify shows up here.
 */
#include "agent/selfupdate/keyring.h"

#include <gtest/gtest.h>

#include "base/crypto/pem.h"

namespace pelmor::selfupdate {
namespace {

using crypto::Ed25519PrivateKey;

constexpr std::string_view kRsaPem = R"(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkU0L2SutT7MtTKzPILKiyg484
Zk4aiOWzP08Em0F6Hu0bFE8VcvYWiMukcxIZFouHEV8DjmJ3g7HvKC8c5B0AtHYN
ILyyFuaoKxvSeq3HqCnrh2oW85rve1uEQavZ+XsPru0CPY0B8zwyHxQyT79TPatM
SD2JhlQysx/vuuBsOwIDAQAB
-----END PUBLIC KEY-----
)";
constexpr std::string_view kEcdsaPem = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYoF6OL9od3QGf6cTyMGstTpg9B9/
NyRvKqL04g1G/RV5rw+1eChsGL0VxKZx4Ixet0sm2WvHgJ39HT9gZf/h7A==
-----END PUBLIC KEY-----
)";
constexpr std::string_view kX25519Pem = R"(-----BEGIN PUBLIC KEY-----
MCowBQYDK2VuAyEARKSAgDTp2Izv7gJBVvQXwLgT8b61r3o5sWgPVKqEMAI=
-----END PUBLIC KEY-----
)";
// Ed448 has no entry among the key kinds, so this key fails while its kind is being parsed and the
// expected error carries no type name.
constexpr std::string_view kEd448Pem = R"(-----BEGIN PUBLIC KEY-----
MEMwBQYDK2VxAzoAztoaGF+P2NXBC28GvWx95qSrhhVWjX8Q3/QDmUniX3oYyJx6
CPxp/Nwt3QRE851eTDif5iNzUYgA
-----END PUBLIC KEY-----
)";

class KeyringTest : public ::testing::Test {
 protected:
  Ed25519PrivateKey first_ = Ed25519PrivateKey::Generate().value();
  Ed25519PrivateKey second_ = Ed25519PrivateKey::Generate().value();
  // Members are initialised in declaration order, so this text must stay below the two keys it is
  // built from. The words around the blocks check that text outside PEM is skipped.
  std::string two_keys_ = "# release keys\n" + first_.PublicKey().Pem() +
                          "\n# added for the 2025 rotation\n" + second_.PublicKey().Pem() +
                          "trailing words\n";
};

TEST_F(KeyringTest, TwoBlocksBetweenCommentsGiveTwoKeys) {
  auto keyring = NewKeyring({two_keys_});
  ASSERT_TRUE(keyring.has_value()) << keyring.error().message();
  EXPECT_EQ(keyring->Len(), 2u);
  std::string message = "manifest bytes";
  // The second key's signature makes Verify go past a first key that does not match.
  EXPECT_TRUE(keyring->Verify(message, second_.Sign(message)).has_value());
  EXPECT_TRUE(keyring->Verify(message, first_.Sign(message)).has_value());
  // A well-formed signature from a key outside the ring passes the length check and fails against
  // both keys.
  auto stranger = Ed25519PrivateKey::Generate().value();
  EXPECT_TRUE(keyring->Verify(message, stranger.Sign(message)).error().Is(kErrBadSignature));
}

TEST_F(KeyringTest, EveryTextContributesInOrder) {
  // The empty text in the middle adds no key and does not stop the texts after it from being read.
  auto keyring = NewKeyring({first_.PublicKey().Pem(), "", second_.PublicKey().Pem()});
  ASSERT_TRUE(keyring.has_value());
  EXPECT_EQ(keyring->Len(), 2u);
  EXPECT_TRUE(keyring->Verify("m", second_.Sign("m")).has_value());
}

TEST_F(KeyringTest, BadBlocksFailEvenAfterGoodOnes) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Each case puts a valid key first, so a builder that returned the keys gathered before the bad
  // block would fail the test.
  const std::string good = first_.PublicKey().Pem();
  const Case kCases[] = {
      {good + crypto::EncodePem("CERTIFICATE", "anything"),
       "selfupdate: keyring: unexpected PEM block \"CERTIFICATE\" (want PUBLIC KEY)"},
      {good + std::string(kRsaPem), "selfupdate: keyring: *rsa.PublicKey is not an Ed25519 key"},
      {good + std::string(kEcdsaPem),
       "selfupdate: keyring: *ecdsa.PublicKey is not an Ed25519 key"},
      {good + std::string(kX25519Pem),
       "selfupdate: keyring: *ecdh.PublicKey is not an Ed25519 key"},
      {good + std::string(kEd448Pem),
       "selfupdate: keyring: parse public key: x509: unknown public key algorithm"},
  };
  for (const Case& c : kCases) {
    auto keyring = NewKeyring({c.text});
    ASSERT_FALSE(keyring.has_value()) << c.error;
    EXPECT_EQ(keyring.error().message(), c.error);
  }
  // The label is right but the bytes are not a public key, so the block passes the type check and
  // fails in parsing. Just the start of the message is compared, because the rest is the parser's
  // own wording.
  auto garbage = NewKeyring({crypto::EncodePem("PUBLIC KEY", "\x30\x03\x02\x01\x01")});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(
      garbage.error().message().starts_with("selfupdate: keyring: parse public key: x509: "))
      << garbage.error().message();
}

TEST_F(KeyringTest, EmptyTextGivesEmptyKeyringThatRefusesEverything) {
  for (std::string_view text : {"", "no blocks at all\n"}) {
    auto keyring = NewKeyring({text});
    ASSERT_TRUE(keyring.has_value());
    EXPECT_EQ(keyring->Len(), 0u);
    // Both the keyring and the signature are empty here, which pins the order of the checks:
    // kErrNoKeys wins over kErrUnsigned.
    auto empty_signature = keyring->Verify("m", "");
    ASSERT_FALSE(empty_signature.has_value());
    EXPECT_TRUE(empty_signature.error().Is(kErrNoKeys));
    EXPECT_EQ(empty_signature.error().message(),
              "selfupdate: empty release keyring \xe2\x80\x94 every artifact refused");
    EXPECT_TRUE(keyring->Verify("m", first_.Sign("m")).error().Is(kErrNoKeys));
  }
}

TEST_F(KeyringTest, SignatureShapes) {
  Keyring keyring = NewKeyring({two_keys_}).value();
  std::string message = "manifest bytes";
  std::string signature = first_.Sign(message);

  auto unsigned_artifact = keyring.Verify(message, "");
  ASSERT_FALSE(unsigned_artifact.has_value());
  EXPECT_TRUE(unsigned_artifact.error().Is(kErrUnsigned));
  EXPECT_EQ(unsigned_artifact.error().message(), "selfupdate: unsigned artifact refused");

  // One byte short and one byte long, 63 and 65, are both refused by the length check before a key
  // is tried.
  for (const std::string& bad : {signature.substr(0, 63), signature + std::string(1, '\0')}) {
    auto result = keyring.Verify(message, bad);
    ASSERT_FALSE(result.has_value()) << bad.size();
    EXPECT_TRUE(result.error().Is(kErrBadSignature));
    EXPECT_EQ(result.error().message(),
              "selfupdate: signature does not verify against any release key");
  }

  std::string changed = message;
  // Flipping one bit turns the "i" of "manifest" into "I", the smallest change a signature has to
  // notice.
  changed[3] ^= 0x20;
  EXPECT_TRUE(keyring.Verify(changed, signature).error().Is(kErrBadSignature));
  // The untouched message still verifies, so the failure above came from the changed byte.
  EXPECT_TRUE(keyring.Verify(message, signature).has_value());
}

}  // namespace
}  // namespace pelmor::selfupdate
