#include "base/crypto/ecdsa_p256.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/crypto/pem.h"
#include "base/crypto/public_key.h"

namespace pelmor::crypto {
namespace {

TEST(EcdsaP256Test, Sec1PemRoundTrips) {
  auto key = EcdsaP256Key::Generate();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  std::string pem = key->Sec1Pem().value();
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END EC PRIVATE KEY-----\n"));
  // SEC 1 ECPrivateKey: SEQUENCE { INTEGER 1, OCTET STRING (32) ... }.
  std::string der = key->Sec1Der().value();
  EXPECT_EQ(der.substr(2, 5), std::string("\x02\x01\x01\x04\x20", 5));

  auto back = EcdsaP256Key::FromSec1Pem("a note\n" + pem);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Sec1Der().value(), der);
  EXPECT_EQ(back->PublicKeyDer().value(), key->PublicKeyDer().value());
  EXPECT_EQ(ParsePublicKeyKind(key->PublicKeyDer().value()).value(), PublicKeyKind::kEcdsa);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(EcdsaP256Test, RefusesOtherTexts) {
  EXPECT_EQ(EcdsaP256Key::FromSec1Pem("").error().message(),
            "ecdsa: no EC PRIVATE KEY block in PEM text");
  auto garbage = EcdsaP256Key::FromSec1Der("\x30\x03\x02\x01\x01");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().message().starts_with("ecdsa: parse EC private key"));
  EXPECT_EQ(ERR_peek_error(), 0u);
  std::string der = EcdsaP256Key::Generate().value().Sec1Der().value();
  EXPECT_EQ(EcdsaP256Key::FromSec1Der(der + "x").error().message(),
            "ecdsa: trailing data after EC private key");
}

TEST(EcdsaP256Test, CsrCarriesNamesAndVerifies) {
  auto key = EcdsaP256Key::Generate().value();
  std::string der = key.CreateCsr("oak.example", {"oak.example", "*.oak.example"}).value();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(request, nullptr);
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request);
  EXPECT_EQ(X509_REQ_verify(request, public_key), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_ecdsa_with_SHA256);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "oak.example");

  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  ASSERT_NE(extensions, nullptr);
  auto* names = static_cast<GENERAL_NAMES*>(
      X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    ASSERT_EQ(name->type, GEN_DNS);
    dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                     ASN1_STRING_length(name->d.dNSName));
  }
  EXPECT_EQ(dns, (std::vector<std::string>{"oak.example", "*.oak.example"}));
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
}

}  // namespace
}  // namespace pelmor::crypto
