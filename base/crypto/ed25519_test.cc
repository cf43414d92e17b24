#include "base/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "base/crypto/hex.h"

namespace pelmor::crypto {
namespace {

std::string Unhex(std::string_view text) { return HexDecode(text).value(); }

// RFC 8032, section 7.1, tests 1 and 2.
struct Rfc8032Vector {
  std::string_view seed, public_key, message, signature;
};
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519Test, Rfc8032KnownAnswers) {
  for (const Rfc8032Vector& v : kVectors) {
    auto key = Ed25519PrivateKey::FromSeed(Unhex(v.seed));
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(HexEncode(key->PublicKey().Raw()), v.public_key);
    std::string signature = key->Sign(Unhex(v.message));
    EXPECT_EQ(HexEncode(signature), v.signature);
    auto public_key = Ed25519PublicKey::FromRaw(Unhex(v.public_key)).value();
    EXPECT_TRUE(public_key.Verify(Unhex(v.message), signature));
  }
}

TEST(Ed25519Test, VerifyRefusesAlteredInput) {
  auto key = Ed25519PrivateKey::Generate().value();
  std::string message = "release manifest";
  std::string signature = key.Sign(message);
  const Ed25519PublicKey& public_key = key.PublicKey();
  EXPECT_TRUE(public_key.Verify(message, signature));
  EXPECT_FALSE(public_key.Verify("release manifesT", signature));
  std::string flipped = signature;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(public_key.Verify(message, flipped));
  EXPECT_FALSE(public_key.Verify(message, signature.substr(0, 63)));
  EXPECT_FALSE(public_key.Verify(message, signature + "x"));
  EXPECT_FALSE(public_key.Verify(message, ""));
  EXPECT_FALSE(Ed25519PrivateKey::Generate().value().PublicKey().Verify(message, signature));
}

TEST(Ed25519Test, EncodingsRoundTrip) {
  const Rfc8032Vector& v = kVectors[0];
  auto key = Ed25519PrivateKey::FromSeed(Unhex(v.seed)).value();
  // RFC 8410 forms: SubjectPublicKeyInfo and PKCS#8 with the seed.
  EXPECT_EQ(HexEncode(key.PublicKey().Der()),
            "302a300506032b6570032100" + std::string(v.public_key));
  EXPECT_EQ(HexEncode(key.Der()), "302e020100300506032b657004220420" + std::string(v.seed));
  EXPECT_TRUE(key.PublicKey().Pem().starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(key.Pem().starts_with("-----BEGIN PRIVATE KEY-----\n"));

  EXPECT_EQ(Ed25519PublicKey::FromDer(key.PublicKey().Der()).value(), key.PublicKey());
  EXPECT_EQ(Ed25519PublicKey::FromPem("x\n" + key.PublicKey().Pem()).value(), key.PublicKey());
  EXPECT_EQ(Ed25519PrivateKey::FromDer(key.Der()).value().Seed(), key.Seed());
  EXPECT_EQ(Ed25519PrivateKey::FromPem(key.Pem()).value().Seed(), key.Seed());

  std::string go_form = key.GoPrivateKey();
  EXPECT_EQ(HexEncode(go_form), std::string(v.seed) + std::string(v.public_key));
  EXPECT_EQ(Ed25519PrivateKey::FromGoPrivateKey(go_form).value().Seed(), key.Seed());
}

TEST(Ed25519Test, RefusesMalformedKeys) {
  EXPECT_EQ(Ed25519PublicKey::FromRaw(std::string(31, 'a')).error().message(),
            "ed25519: bad public key length: 31");
  EXPECT_EQ(Ed25519PrivateKey::FromSeed(std::string(33, 'a')).error().message(),
            "ed25519: bad seed length: 33");
  EXPECT_EQ(Ed25519PrivateKey::FromGoPrivateKey(std::string(32, 'a')).error().message(),
            "ed25519: bad private key length: 32");
  std::string go_form = Ed25519PrivateKey::Generate().value().GoPrivateKey();
  go_form.back() ^= 1;
  EXPECT_EQ(Ed25519PrivateKey::FromGoPrivateKey(go_form).error().message(),
            "ed25519: private key's public half does not match its seed");

  constexpr std::string_view kRsaPublicPem = R"(-----BEGIN PUBLIC KEY-----
MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkU0L2SutT7MtTKzPILKiyg484
Zk4aiOWzP08Em0F6Hu0bFE8VcvYWiMukcxIZFouHEV8DjmJ3g7HvKC8c5B0AtHYN
ILyyFuaoKxvSeq3HqCnrh2oW85rve1uEQavZ+XsPru0CPY0B8zwyHxQyT79TPatM
SD2JhlQysx/vuuBsOwIDAQAB
-----END PUBLIC KEY-----
)";
  EXPECT_EQ(Ed25519PublicKey::FromPem(kRsaPublicPem).error().message(),
            "ed25519: not an Ed25519 public key");
  EXPECT_EQ(Ed25519PublicKey::FromPem("no block").error().message(),
            "ed25519: no PUBLIC KEY block in PEM text");
  auto garbage = Ed25519PublicKey::FromDer("\x30\x05garbage");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().message().starts_with("x509: malformed public key"))
      << garbage.error().message();
  auto private_garbage = Ed25519PrivateKey::FromDer("\x30\x01\x00");
  ASSERT_FALSE(private_garbage.has_value());
  EXPECT_TRUE(private_garbage.error().message().starts_with("ed25519: parse private key"));
}

}  // namespace
}  // namespace pelmor::crypto
