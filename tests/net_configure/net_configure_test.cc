// net.configure for real: the verb runs on a thread that has entered a network namespace of the
// test's own, so its `ip` commands and its address query reach that namespace's kernel; files go
// to an in-memory executor. Veth pairs stand for the system link, the private link and the
// service device's parent.
#include "agent/guestagent/net/net_configure.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "agent/guestagent/core/executor.h"
#include "base/process.h"
#include "base/read_file.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/peer.h"

namespace pelmor::guestagent {
namespace {

using Argv = std::vector<std::string>;

base::Context bg() { return base::Context::Background(); }

// Commands, network queries and network settings of the operating system (commands recorded);
// files in memory.
class NamespaceExecutor final : public Executor {
 public:
  // Public so that the test can seed the live-address file before the verb runs and read back what
  // the verb wrote once its thread has been joined.
  testing::FakeExecutor files;

  // Returns a copy made under the lock, so the caller can examine the list while another thread is
  // still adding to it.
  std::vector<Argv> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    {
      // The lock covers the recording and is released before the command starts, so a slow command
      // holds up neither Commands() nor another Run. Recording comes first, which means a command
      // that fails is listed too: an empty list proves that nothing was even tried.
      std::lock_guard lock(mutex_);
      Argv argv{program};
      argv.insert(argv.end(), args.begin(), args.end());
      commands_.push_back(std::move(argv));
    }
    return os_.Run(ctx, program, args);
  }
  // Answered by the real system, so the result depends on the network namespace of the calling
  // thread.
  base::Result<std::vector<std::string>> IPv4Addrs(const std::string& device) override {
    return os_.IPv4Addrs(device);
  }
  // Reads have no exception for kernel settings: WriteFile sends paths under /proc/sys/net/ to the
  // kernel, while a read of the same path through this executor looks in memory. The test
  // therefore checks those settings with base::ReadFile.
  base::Result<std::string> ReadFile(const std::string& path) override {
    return files.ReadFile(path);
  }
  // Kept in memory because a network namespace does not isolate the hostname; the real call would
  // rename the host that runs the test.
  base::Status Sethostname(const std::string& name) override { return files.Sethostname(name); }
  // The kernel's settings are the namespace's own; every other file stays in memory.
  base::Status WriteFile(const std::string& path, std::string_view data) override {
    // The kernel resolves /proc/sys/net/ by the network namespace of the thread that opens it, so
    // this write stays within the test's namespace only when it is made through inNamespace.
    if (path.starts_with("/proc/sys/net/")) return os_.WriteFile(path, data);
    return files.WriteFile(path, data);
  }
  base::Result<std::vector<std::string>> ListDir(const std::string& path) override {
    return files.ListDir(path);
  }
  base::Result<FileInfo> Stat(const std::string& path) override { return files.Stat(path); }
  base::Result<FileInfo> Lstat(const std::string& path) override { return files.Lstat(path); }
  base::Status Remove(const std::string& path) override { return files.Remove(path); }
  base::Status RemoveBeneath(const std::string& root, const std::string& relative) override {
    return files.RemoveBeneath(root, relative);
  }
  base::Result<std::string> ReadBeneath(const std::string& root, const std::string& relative,
                                        size_t max_bytes = 1 << 20) override {
    return files.ReadBeneath(root, relative, max_bytes);
  }
  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override {
    return files.ReplaceFile(path, data, mode);
  }
  base::Status Exchange(const std::string& a, const std::string& b) override {
    return files.Exchange(a, b);
  }

 private:
  OsExecutor os_;
  // Mutable so that the const Commands() can lock it; it guards commands_ and nothing else.
  mutable std::mutex mutex_;
  std::vector<Argv> commands_;
};

// One row of the table. A row names only the fields it needs, and an omitted field keeps its empty
// default, which often still checks something: an empty error demands success, and an empty kernel
// list matches because no settings are then read.
struct Case {
  std::string name = {};
  std::vector<Argv> setup = {};  // ip arguments run in the namespace first
  // When this is empty the file is not created at all, so the verb sees an absent file and not a
  // blank one.
  std::string vip_live = {};     // /run/pelmor/vip.live, when not empty
  std::string payload = {};
  std::string error = {};
  // ip arguments run in the namespace afterwards, each with its exact output.
  std::vector<std::pair<Argv, std::string>> after = {};
  // Matched as a part of the output, unlike the texts in `after`, because the detailed listing
  // holds much more than the mode.
  std::string mode = {};  // a text of the service device's details, when not empty
  // Compared in every case: a row that leaves it unset expects the verb to have written no such
  // file.
  std::optional<std::string> vip_env = {};
  // True demands that no command was recorded. False demands nothing, so a row cannot use it to
  // show that commands did run.
  bool runs_nothing = false;
  // Settings of the namespace's kernel under /proc/sys/net/ afterwards, each with its value.
  std::vector<std::pair<std::string, std::string>> kernel = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages in
// place of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The brief form gives one line per device, with name, state and addresses padded into columns.
// The expected texts must match that padding and the space before the line feed.
const Argv kSystemAddrs{"-br", "-4", "addr", "show", "dev", "sys0"};
// The macvlan mode appears only with -d; -o keeps the details on a single line.
const Argv kServiceDevice{"-d", "-o", "link", "show", "dev", "vip0"};

std::vector<Case> Cases() {
  return {
      // The old primary goes too, which without promotion would take every other address of
      // its subnet with it.
      {.name = "ReplaceAndDeleteKeepingTheLiveServiceAddress",
       .setup = {{"addr", "add", "10.1.0.9/24", "dev", "sys0"},
                 {"addr", "add", "10.1.0.50/24", "dev", "sys0"},
                 {"addr", "add", "10.7.0.1/16", "dev", "sys0"}},
       .vip_live = "VIP_ADDR=10.1.0.50/24\n",
       .payload = R"({"dev":"sys0","cidr":"10.1.0.5/24","vip_dev":"sys0"})",
       .after = {{kSystemAddrs, "sys0@sysp0       UP             10.1.0.50/24 10.1.0.5/24 \n"}},
       .vip_env = "VIP_DEV=sys0\nSYSTEM_DEV=sys0\n"},
      {.name = "ReplaceAndDeleteWithoutALiveAddress",
       .setup = {{"addr", "add", "10.1.0.5/24", "dev", "sys0"},
                 {"addr", "add", "10.1.0.50/24", "dev", "sys0"}},
       .payload = R"({"dev":"sys0","cidr":"10.1.0.5/24"})",
       .after = {{kSystemAddrs, "sys0@sysp0       UP             10.1.0.5/24 \n"}}},
      {.name = "MacvlanAddedWithItsMac",
       .payload = R"({"vip_parent":"par0","vip_dev":"vip0","vip_mac":"02:11:22:33:44:55"})",
       .after = {{{"-br", "link", "show", "dev", "par0"},
                  "par0@parp0       UP             52:54:00:00:00:03 "
                  "<BROADCAST,MULTICAST,UP,LOWER_UP> \n"},
                 {{"-br", "link", "show", "dev", "vip0"},
                  "vip0@par0        DOWN           02:11:22:33:44:55 <BROADCAST,MULTICAST> \n"}},
       .mode = "macvlan mode bridge",
       .vip_env = "VIP_DEV=vip0\nVIP_MAC=02:11:22:33:44:55\n",
       .kernel = {{"ipv4/conf/par0/arp_ignore", "1\n"},
                  {"ipv4/conf/vip0/arp_ignore", "1\n"},
                  {"ipv4/conf/sys0/arp_ignore", "0\n"}}},
      {.name = "AnExistingDeviceLeftAlone",
       .setup = {{"link", "add", "vip0", "link", "par0", "address", "02:aa:aa:aa:aa:aa", "type",
                  "macvlan", "mode", "private"}},
       .payload = R"({"vip_parent":"par0","vip_dev":"vip0"})",
       .after = {{{"-br", "link", "show", "dev", "vip0"},
                  "vip0@par0        DOWN           02:aa:aa:aa:aa:aa <BROADCAST,MULTICAST> \n"}},
       .mode = "macvlan mode private",
       .vip_env = "VIP_DEV=vip0\n"},
      {.name = "AnExistingDeviceTakesTheMac",
       .setup = {{"link", "add", "vip0", "link", "par0", "address", "02:aa:aa:aa:aa:aa", "type",
                  "macvlan", "mode", "private"}},
       .payload = R"({"vip_parent":"par0","vip_dev":"vip0","vip_mac":"02:11:22:33:44:55"})",
       .after = {{{"-br", "link", "show", "dev", "vip0"},
                  "vip0@par0        DOWN           02:11:22:33:44:55 <BROADCAST,MULTICAST> \n"}},
       .mode = "macvlan mode private",
       .vip_env = "VIP_DEV=vip0\nVIP_MAC=02:11:22:33:44:55\n"},
      {.name = "PermanentNeighbourAndHostRoute",
       .payload = R"({"priv_dev":"priv0","priv_cidr":"10.99.0.2/30","priv_host_ip":"10.99.0.1",)"
                  R"("priv_host_mac":"52:54:00:12:34:56"})",
       .after = {{{"neigh", "show", "10.99.0.1", "dev", "priv0"},
                  "10.99.0.1 lladdr 52:54:00:12:34:56 PERMANENT \n"},
                 {{"route", "show", "10.99.0.1/32"}, "10.99.0.1 dev priv0 scope link \n"},
                 {{"-br", "-4", "addr", "show", "dev", "priv0"},
                  "priv0@privp0     UP             10.99.0.2/30 \n"}}},
      {.name = "OnlyTheServiceAddress",
       .payload = R"({"vip_addr":"10.1.0.50/24"})",
       .vip_env = "VIP_ADDR=10.1.0.50/24\n",
       .runs_nothing = true},
      // A refusal anywhere in the request leaves the whole network as it was.
      {.name = "ALineFeedInTheMacIsRefused",
       .setup = {{"addr", "add", "10.1.0.9/24", "dev", "sys0"}},
       .payload = R"({"dev":"sys0","cidr":"10.1.0.5/24","vip_parent":"par0","vip_dev":"vip0",)"
                  R"("vip_mac":"02:11:22:33:44:55\nVIP_ADDR=10.1.0.77/24"})",
       .error = R"(net.configure: bad vip_mac "02:11:22:33:44:55\nVIP_ADDR=10.1.0.77/24")",
       .after = {{kSystemAddrs, "sys0@sysp0       DOWN           10.1.0.9/24 \n"}},
       .runs_nothing = true},
      {.name = "AnOptionForADeviceIsRefused",
       .setup = {{"addr", "add", "10.1.0.9/24", "dev", "sys0"}},
       .payload =
           R"({"dev":"sys0","cidr":"10.1.0.5/24","priv_dev":"priv0 ","priv_host_ip":"10.99.0.1"})",
       .error = R"(net.configure: bad priv_dev "priv0 ")",
       .after = {{kSystemAddrs, "sys0@sysp0       DOWN           10.1.0.9/24 \n"}},
       .runs_nothing = true},
  };
}

// Gives each test a fresh namespace with three veth pairs. The test process itself stays in its
// own namespace: ip() names the target on the command line, and inNamespace() moves a short-lived
// thread there.
class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("network namespaces need root");
    if (!base::LookPath("ip")) PELMOR_SKIP_WITHOUT_PEER("iproute2 (ip) is not installed");
    base::Result<std::string> made = base::RunChecked(bg(), {"ip", "netns", "add", ns_});
    if (!made) {
      PELMOR_SKIP_WITHOUT_PEER("cannot make a network namespace: " << made.error().message());
    }
    // Set only after the namespace was created, so that TearDown does not delete one of the same
    // name that this test did not make.
    made_ = true;
    // Only the peers are raised here. The near ends sys0, priv0 and par0 stay down until the verb
    // raises them, and with the peer already up they then report UP at once. The hardware
    // addresses are fixed because par0's appears in an expected output.
    std::vector<Argv> links{
        {"link", "set", "lo", "up"},
        {"link", "add", "sys0", "address", "52:54:00:00:00:01", "type", "veth", "peer", "name",
         "sysp0"},
        {"link", "add", "priv0", "address", "52:54:00:00:00:02", "type", "veth", "peer", "name",
         "privp0"},
        {"link", "add", "par0", "address", "52:54:00:00:00:03", "type", "veth", "peer", "name",
         "parp0"},
        {"link", "set", "sysp0", "up"},
        {"link", "set", "privp0", "up"},
        {"link", "set", "parp0", "up"},
    };
    for (const Argv& step : links) ASSERT_EQ(ip(step), "") << step[0];
  }
  void TearDown() override {
    // The veth pairs live in the namespace and go with it, so no device needs removing by itself.
    if (made_) (void)base::RunChecked(bg(), {"ip", "netns", "del", ns_});
  }

  // The output of ip in the namespace; a failure fails the test.
  std::string ip(Argv args) {
    args.insert(args.begin(), {"ip", "-n", ns_});
    base::Result<std::string> out = base::RunChecked(bg(), args);
    EXPECT_TRUE(out) << out.error().message();
    // Callers cannot tell a failure from a command that printed nothing; the expectation above has
    // already recorded the failure by then.
    return out ? *out : "";
  }

  // Runs `work` on a thread of its own inside the namespace.
  void inNamespace(const std::function<void()>& work) {
    // setns changes the namespace of the calling thread alone, hence a separate thread that ends
    // afterwards and leaves the test's own thread where it was. The jthread joins when this
    // function returns, so `work` may capture the caller's locals by reference. A failed ASSERT
    // leaves only this lambda: `work` is then skipped and the test continues with its initial
    // values.
    std::jthread thread([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      // Processes started from here inherit this thread's network namespace, which is how the
      // verb's plain `ip` commands reach it without the -n option.
      work();
    });
  }

  // The process id keeps test processes that run side by side apart; tests within one process can
  // reuse the name because TearDown deletes the namespace.
  std::string ns_ = "pelmor-netcfg-" + std::to_string(getpid());
  bool made_ = false;
};

class NetConfigureNetns : public Netns, public ::testing::WithParamInterface<Case> {};

TEST_P(NetConfigureNetns, AppliesTheRequest) {
  const Case& c = GetParam();
  // Runs from outside through `ip -n`, so these preparations do not appear among the executor's
  // recorded commands.
  for (const Argv& step : c.setup) ip(step);
  NamespaceExecutor executor;
  if (!c.vip_live.empty()) executor.files.AddFile(kVipLivePath, c.vip_live);
  testing::VerbAnswer answer;
  std::vector<std::pair<std::string, std::string>> kernel;
  inNamespace([&] {
    answer = testing::CallVerb(executor, "net.configure", c.payload);
    for (const auto& [setting, want] : c.kernel) {
      // Read on the same thread as the verb, since elsewhere this path would show the host's
      // settings. A setting that cannot be read becomes "?", which matches no expected value.
      kernel.emplace_back(setting, base::ReadFile("/proc/sys/net/" + setting).value_or("?"));
    }
  });
  EXPECT_EQ(answer.error, c.error);
  for (const auto& [args, want] : c.after)
    EXPECT_EQ(ip(args), want) << ::testing::PrintToString(args);
  if (!c.mode.empty()) {
    EXPECT_THAT(ip(kServiceDevice), ::testing::HasSubstr(c.mode));
  }
  EXPECT_EQ(executor.files.File(kVipEnvPath), c.vip_env);
  // The pairs were collected in the order of c.kernel, so comparing the two lists whole also names
  // the setting that differs.
  EXPECT_EQ(kernel, c.kernel);
  if (c.runs_nothing) {
    EXPECT_THAT(executor.Commands(), ::testing::IsEmpty());
  }
}

// The case names become parts of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Net, NetConfigureNetns, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// net.vip reads the kernel's own list: link-local and loopback addresses are no service address.
TEST_F(Netns, NetVipGivesTheFirstGlobalAddress) {
  ip({"addr", "add", "169.254.7.7/16", "dev", "sys0"});
  // Added before the two 10.1.0.x addresses, so the verb has to pass over an entry to reach its
  // answer; on sys0 the only address is a link-local one and nothing is left.
  ip({"addr", "add", "127.0.0.9/8", "dev", "priv0"});
  ip({"addr", "add", "10.1.0.50/24", "dev", "priv0"});
  ip({"addr", "add", "10.1.0.51/24", "dev", "priv0"});
  NamespaceExecutor executor;
  std::vector<std::pair<std::string, std::string>> answers;
  inNamespace([&] {
    for (std::string dev : {"sys0", "priv0", "nosuch0"}) {
      testing::VerbAnswer answer =
          testing::CallVerb(executor, "net.vip", R"({"dev":")" + dev + R"("})");
      answers.emplace_back(answer.error, answer.payload);
    }
  });
  // Payloads are JSON, so the quotes belong to the expected text. A device without a usable
  // address and a device that does not exist both give an empty string and no error.
  EXPECT_THAT(answers, ::testing::ElementsAre(::testing::Pair("", R"("")"),
                                              ::testing::Pair("", R"("10.1.0.50/24")"),
                                              ::testing::Pair("", R"("")")));
}

}  // namespace
}  // namespace pelmor::guestagent
