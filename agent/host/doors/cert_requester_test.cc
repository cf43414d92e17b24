#include "agent/host/doors/cert_requester.h"

#include <gtest/gtest.h>

#include "base/crypto/ecdsa_p256.h"

namespace pelmor::host {
namespace {

TEST(CertRequester, HoldsAKeyAndARequestForTheName) {
  CertRequester cr;
  EXPECT_EQ(cr.keyFor(""), "");
  EXPECT_EQ(cr.pending(), "");
  ASSERT_TRUE(cr.request("oak.example"));
  std::string key = cr.keyFor("oak.example");
  EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << key;
  EXPECT_TRUE(crypto::EcdsaP256Key::FromSec1Pem(key));
  EXPECT_EQ(cr.keyFor("OAK.example"), "");
  EXPECT_EQ(cr.keyFor(""), "");
  // DER: the name stands in the subject and in the DNS name.
  std::string csr = cr.pending();
  ASSERT_FALSE(csr.empty());
  size_t first = csr.find("oak.example");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(csr.find("oak.example", first + 1), std::string::npos);
}

TEST(CertRequester, ARequestReplacesTheEarlierOne) {
  CertRequester cr;
  ASSERT_TRUE(cr.request("a.example"));
  std::string first = cr.pending();
  ASSERT_TRUE(cr.request("b.example"));
  EXPECT_EQ(cr.keyFor("a.example"), "");
  EXPECT_NE(cr.keyFor("b.example"), "");
  std::string second = cr.pending();
  EXPECT_NE(second.find("b.example"), std::string::npos);
  EXPECT_EQ(second.find("a.example"), std::string::npos);

  // A report that carried the first request clears nothing: the second still waits.
  cr.clearIf(first);
  EXPECT_EQ(cr.pending(), second);
  cr.clearIf(second.substr(0, second.size() - 1));
  EXPECT_EQ(cr.pending(), second);
  cr.clearIf(second);
  EXPECT_EQ(cr.pending(), "");
  // The key stays for the certificate that answers the request.
  EXPECT_NE(cr.keyFor("b.example"), "");
}

}  // namespace
}  // namespace pelmor::host
