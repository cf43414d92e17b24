#include "shared/nesk/nesk.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelmor::nesk {
namespace {

TEST(NeskTest, NamesUnderTheConfiguredDomain) {
  CertNames names = Names("oak", "names.example");
  EXPECT_EQ(names.name, "oak.names.example");
  EXPECT_EQ(names.wildcard, "*.oak.names.example");
  EXPECT_EQ(Names("oak", kDefaultDomain).name, "oak." + std::string(kDefaultDomain));
}

TEST(NeskTest, CanonicalCertBytes) {
  std::string text = CanonicalCert("oak", "\x01\x02\x03", 600);
  EXPECT_EQ(text, "oak\nAQID\n600");
  EXPECT_EQ(text.size(), 12u);
  // Padding stays; an empty request leaves two line feeds in a row.
  EXPECT_EQ(CanonicalCert("oak", "\x01", 0), "oak\nAQ==\n0");
  EXPECT_EQ(CanonicalCert("oak", "", 600), "oak\n\n600");
  // A request long enough to wrap in MIME base64 stays on one line.
  std::string long_request(100, '\xff');
  std::string long_text = CanonicalCert("oak", long_request, 1);
  EXPECT_EQ(std::count(long_text.begin(), long_text.end(), '\n'), 2);
}

TEST(NeskTest, CanonicalABytes) {
  std::string text = CanonicalA("oak", "10.0.0.7", -5);
  EXPECT_EQ(text, "oak\n10.0.0.7\n-5");
  EXPECT_EQ(text.size(), 15u);
  EXPECT_EQ(CanonicalA("oak", "10.0.0.7", 1700000000), "oak\n10.0.0.7\n1700000000");
  EXPECT_EQ(CanonicalA("oak", "10.0.0.7", INT64_MIN), "oak\n10.0.0.7\n-9223372036854775808");
}

}  // namespace
}  // namespace pelmor::nesk
