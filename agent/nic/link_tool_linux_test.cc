/*
 * Checks the two pure functions of the Linux link tool, the reading of `ethtool -k` text and the
 * derivation of interface names, on literal strings without running a tool.
 */
#include <gtest/gtest.h>

#include "agent/nic/linux_link_tool.h"
#include "agent/nic/offload.h"

namespace pelmor::nic {
namespace {

TEST(EthtoolSetting, WindowsValuesFromTheFeatureList) {
  const std::string veth =
      "Features for veth0:\nrx-checksumming: on\ntx-checksumming: on\n"
      "\ttx-checksum-ipv4: off [fixed]\nlarge-receive-offload: off [fixed]\n";
  // The indented fixed sub-feature is a separate entry and does not affect the total.
  EXPECT_EQ(internal::ethtoolSetting(veth, kChecksumKeyword), "3");
  // Fixed offload reads as absent, not as "0".
  EXPECT_EQ(internal::ethtoolSetting(veth, kRsc4Keyword), "");
  EXPECT_EQ(internal::ethtoolSetting(veth, kRsc6Keyword), "");
  const std::string nic =
      "Features for eth0:\nrx-checksumming: on\ntx-checksumming: off\n"
      "large-receive-offload: on\n";
  EXPECT_EQ(internal::ethtoolSetting(nic, kChecksumKeyword), "2");
  EXPECT_EQ(internal::ethtoolSetting(nic, kRsc4Keyword), "1");
  // The receive line is missing, so no value can be formed.
  EXPECT_EQ(internal::ethtoolSetting("Features for x:\ntx-checksumming: on\n", kChecksumKeyword),
            "");
  EXPECT_EQ(internal::ethtoolSetting(nic, "*JumboPacket"), "");
}

TEST(InterfaceNameFor, LettersAndDigitsLowerCaseCutTo15) {
  // Exactly 15 characters once the spaces go, so nothing is cut.
  EXPECT_EQ(interfaceNameFor("Pelmor guest link"), "pelmorguestlink");
  EXPECT_EQ(interfaceNameFor("Pelmor bridge"), "pelmorbridge");
  EXPECT_EQ(interfaceNameFor("tap0"), "tap0");
  EXPECT_EQ(interfaceNameFor("A very long adapter name 2"), "averylongadapte");
}

}  // namespace
}  // namespace pelmor::nic
