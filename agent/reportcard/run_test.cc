/*
 * Drives Run and Gather against a fake host reader, whose fields supply the machine's answers and
 * whose log of questions shows what was asked. One test pins the complete printed card, two check
 * the facts before any row is made from them, and the last holds readers back past the deadline.
 * The fake is filled in before the call, since the gathering reads it then.
 */
#include "agent/reportcard/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "agent/reportcard/gather.h"
#include "testing/reportcard/fake_host_reader.h"

namespace pelmor::reportcard {
namespace {

using std::chrono::milliseconds;

TEST(Run, AWindowsMachineByteForByte) {
  testing::FakeHostReader reader;
  // VIP_ADDR without the PELMOR_ prefix is enough to ask for a service address: the vip row below
  // judges 192.168.1.50.
  reader.env = {{"VIP_ADDR", "192.168.1.50/24"}};
  reader.existing = {reader.places.state_disk};
  reader.disk_free_mb[reader.places.data_folder] = 10240;
  // 3900 MB falls under the 8 GB recommendation and 10240 MB of disk prints as 10 GB; both give
  // WARN rows with advice on a second, indented line.
  reader.mem_total_mb = 3900;
  // 2'500'000'000 prints as 2.5 Gbit/s in the nic-speed row, which Run appends after the assessed
  // rows.
  reader.speed = 2'500'000'000;
  // The requested address answers, so vip becomes the card's single REFUSE row and Run returns
  // false.
  reader.answering = {"192.168.1.50/24"};
  std::ostringstream out;
  EXPECT_FALSE(reportcard::Run(base::Context::Background(), out, reader));
  EXPECT_EQ(
      out.str(),
      "[PASS  ] admin     running as an administrator\n"
      "[PASS  ] hypervisor the Windows hypervisor is running (WHPX can accelerate the VM)\n"
      "[PASS  ] tap       the TAP driver is installed\n"
      "[WARN  ] memory    3900 MB RAM (below the 8 GB recommended)\n"
      "           -> 8 GB is recommended; a cheap SO-DIMM upgrade pays off if this box hosts more "
      "than the basics\n"
      "[WARN  ] disk      10 GB free\n"
      "           -> pelmor uses 5 GB (the VM image, a 4 GB data volume); a Home Assistant adds "
      "about 5 GB, and this computer should keep about 2 GB free for its own system\n"
      "[PASS  ] network   Ethernet (it holds this machine's default route)\n"
      "[PASS  ] mdns      this machine can resolve .local names (mDNS)\n"
      "[PASS  ] encryption the data volume will be encrypted (its key is kept beside it, so this "
      "does not protect a stolen disk)\n"
      "[REFUSE] vip       the service address 192.168.1.50 is already in use on this LAN "
      "(something answered for it)\n"
      "           -> pick a free address inside 192.168.1.0/24, or leave PELMOR_VIP_ADDR unset "
      "and let your router assign one\n"
      "[WARN  ] nic-speed Ethernet runs at 2.5 Gbit/s\n"
      "           -> Pelmor's network bridge turns this card's IPv4 checksum offload off, which "
      "can hold transfers below that speed; Pelmor will say how to try it back on\n"
      "\n"
      "result: REFUSED -- fix the REFUSE items above, then re-run.\n");
}

TEST(Gather, FactsFromTheReader) {
  testing::FakeHostReader reader;
  // The prefixed and bare names disagree here, off against auto, and the prefixed one must win.
  reader.env = {
      {"PELMOR_NIC", "Ethernet"}, {"DATA_ENCRYPTION", "auto"}, {"PELMOR_DATA_ENCRYPTION", "off"}};
  reader.selection.override = true;
  reader.leased = false;
  reader.hypervisor = {.running = false, .pending = true};
  HostFacts f = Gather(base::Context::Background(), reader);
  EXPECT_EQ(f.data_encryption, "off");
  EXPECT_EQ(f.nic.dev, "Ethernet");
  EXPECT_TRUE(f.hypervisor_pending);
  EXPECT_FALSE(f.host_leased);
  EXPECT_EQ(f.host_cidr, "192.168.1.20/24");
  EXPECT_TRUE(f.vip_addr.empty());
  std::vector<std::string> asked = reader.Asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Choose Ethernet"), asked.end());
  // No address asked for: no ARP request.
  for (const std::string& q : asked) EXPECT_FALSE(q.starts_with("AddressAnswers")) << q;

  // With the prefixed name gone the bare one is used, and with neither set the result falls back
  // to auto.
  reader.env = {{"DATA_ENCRYPTION", "adiantum"}};
  EXPECT_EQ(Gather(base::Context::Background(), reader).data_encryption, "adiantum");
  reader.env = {};
  EXPECT_EQ(Gather(base::Context::Background(), reader).data_encryption, "auto");
}

TEST(Gather, AFailedDeviceChoiceAsksNothingOfTheDevice) {
  testing::FakeHostReader reader;
  // An empty Selection carrying just the error: without a chosen device the address stays empty
  // and the speed zero, and neither they nor the lease may be queried.
  reader.selection = nic::Selection{};
  reader.selection.err = base::Error(nic::kErrNoDefaultRoute);
  HostFacts f = Gather(base::Context::Background(), reader);
  EXPECT_TRUE(f.host_cidr.empty());
  EXPECT_EQ(f.nic_speed_bps, 0u);
  for (const std::string& q : reader.Asked()) {
    EXPECT_FALSE(q.starts_with("HostCIDR") || q.starts_with("Speed") || q.starts_with("Leased"))
        << q;
  }
}

// Readers that answer only once the budget is over count as failed, and the card is printed as
// the budget ends rather than after them.
TEST(Run, ReadersHeldPastTheBudgetCountAsFailed) {
  testing::FakeHostReader reader;
  reader.env = {{"VIP_ADDR", "192.168.1.50/24"}};
  reader.answering = {"192.168.1.50/24"};
  reader.disk_free_mb[reader.places.data_folder] = 100000;
  // Both held readers matter to the outcome: the late hypervisor answer costs admission, while the
  // late address answer leaves vip at PASS although the fake lists that address as answering.
  reader.held = {"Hypervisor", "AddressAnswers"};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(300));
  std::ostringstream out;
  const auto start = std::chrono::steady_clock::now();
  const bool admitted = reportcard::Run(ctx, out, reader);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(admitted);  // the hypervisor's answer came too late: not running
  // The limit leaves 1700 ms of slack over the 300 ms budget for scheduling and printing.
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_NE(out.str().find("[REFUSE] hypervisor Windows Hypervisor Platform is not enabled\n"),
            std::string::npos)
      << out.str();
  // The late "answered" is not believed either.
  EXPECT_NE(out.str().find("[PASS  ] vip       service address 192.168.1.50 is on this "
                           "machine's LAN (192.168.1.0/24), and nothing answered for it\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("result: REFUSED"), std::string::npos);
}

}  // namespace
}  // namespace pelmor::reportcard
