// The household's road, as a household follows it on this machine: the README's `scripts/run`,
// with only its network's name and data folder given by the environment (besides the build it
// is part of and the emulated guest), installs this build's release as a node inside a pretend
// household network and prints the one-time link. A device on the pretend LAN (a namespace of
// the LAN's own with its own avahi-daemon) resolves pelmor.local by mDNS, follows the link in
// Chromium, installs the broker from the run's catalog, whose page says how devices connect; a
// device keeps a retained message there with that account. `pelmor stop` powers the guest off, a
// second `scripts/run` finds the node and starts it from outside the namespace (the machine's
// own links stay untouched), and the broker still holds the message. The household says the key
// is saved, chooses a person's backup folder and backs up now; a newer message replaces the kept
// one, the broker is restored from that backup and holds the old message again, and it is
// uninstalled with a kept copy. `pelmor doctor` reads every row; the household's icon, started
// with --open, shows the node starting and then serving, opens the dashboard once and stops the
// node from its menu, so that `pelmor stop` finds it stopped; and `scripts/run down` leaves no
// namespace and no bridge. Screenshots go to the test's output folder (PELMOR_ROAD_SHOTS).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "testing/peer.h"
#include "testing/tray/tray_control.h"
#include "testing/tray/tray_program.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kNetwork = "pelmor-road-" + std::to_string(::getpid());
const std::string kDevice = kNetwork + "-dev";
constexpr char kDeviceCIDR[] = "198.18.0.30/15";
constexpr char kRun[] = PELMOR_SOURCE_DIR "/scripts/run";
constexpr char kPlaywright[] = PELMOR_DASHBOARD_WEB_DIR "/node_modules/playwright-core";

// The device's own mDNS stack, as a household device runs it: a private system bus and an
// avahi-daemon in a mount namespace of their own (their /run is fresh), asked for `$1`'s IPv4
// address until it answers or `$2` seconds pass; the daemons end with the script.
constexpr char kResolve[] = R"sh(set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork
avahi-daemon --no-drop-root --no-chroot --no-rlimits -D
trap 'avahi-daemon -k 2>/dev/null || true; kill $(cat /run/dbus/pid) 2>/dev/null || true' EXIT
end=$(( $(date +%s) + $2 ))
while [ "$(date +%s)" -lt "$end" ]; do
  if answer=$(avahi-resolve -4 -n "$1" 2>/dev/null) && [ -n "$answer" ]; then
    echo "$answer"
    exit 0
  fi
  sleep 2
done
echo "no answer for $1" >&2
exit 1
)sh";

// What the guest's repair shell is asked when a step fails: the broker's units and containers,
// the listening ports, and the latest lines of the apps unit's converge and the guest agent.
constexpr char kGuestFacts[] =
    "systemctl --no-pager -l status 'pelmor-mosquitto*'; podman ps -a; ss -ltn; "
    "journalctl -b --no-pager -n 40 -u pelmor-apps; "
    "journalctl -b --no-pager -n 40 -u 'pelmor-mosquitto*'; "
    "journalctl -b --no-pager -n 80 -u pelmor-guest-agent";

base::Context bg() { return base::Context::Background(); }

// The machine's own links with their masters: what must stay as it was.
std::map<std::string, std::string> hostLinks() {
  std::map<std::string, std::string> links;
  base::Result<std::string> out = base::RunChecked(bg(), {"ip", "-o", "link", "show"});
  if (!out) return links;
  static const std::regex kLine(R"(^\d+: ([^:@]+)[^\n]*?(?: master (\S+))?(?: state|$))");
  for (const std::string& line : base::SplitLines(*out)) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) links[m[1]] = m[2];
  }
  return links;
}

// The links of the machine before the run keep their masters, and none is the product's.
void expectHostUntouched(const std::map<std::string, std::string>& before) {
  const std::map<std::string, std::string> now = hostLinks();
  for (const auto& [name, master] : before) {
    auto it = now.find(name);
    if (it != now.end()) {
      EXPECT_EQ(it->second, master) << name << " changed its master";
    }
  }
  base::Result<std::string> out = base::RunChecked(bg(), {"ip", "-o", "link", "show"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("Pelmor bridge"), std::string::npos) << *out;
  EXPECT_EQ(out->find("Pelmor guest link"), std::string::npos) << *out;
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("the run needs root");
    for (const char* peer :
         {"ip", "qemu-system-x86_64", "dnsmasq", "docker-registry", "buildah", "podman", "openssl",
          "zstd", "python3", "curl", "dbus-daemon", "avahi-daemon", "avahi-resolve", "chromium",
          "node", "unshare", "mosquitto_pub", "mosquitto_sub"}) {
      if (!base::LookPath(peer)) PELMOR_SKIP_WITHOUT_PEER(std::string(peer) + " is missing");
    }
    if (!fs::exists(kPlaywright)) PELMOR_SKIP_WITHOUT_PEER("playwright-core is missing");
    char folder[] = "/var/tmp/pelmor-road-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    data_ = folder;
    fs::create_directories(PELMOR_ROAD_SHOTS);
  }

  void TearDown() override {
    if (data_.empty()) return;
    base::RunResult down = Run({"down"}, 15min);
    EXPECT_TRUE(down.ok()) << down.output;
    (void)base::Run(bg(), {"ip", "netns", "del", kDevice});
    for (const std::string& ns : {kNetwork + "-pc", kNetwork + "-lan"}) {
      EXPECT_FALSE(fs::exists("/run/netns/" + ns)) << ns << " is left behind";
    }
    std::error_code ec;
    fs::remove_all(data_, ec);
    fs::remove_all(data_ + "-profiles", ec);
    fs::remove_all(data_ + "-home", ec);
    fs::remove_all(data_ + "-session", ec);
  }

  base::RunOptions env() const {
    base::RunOptions options;
    // The network's name and the data folder keep the run apart from a developer's own; the
    // preset names the build this test is part of, and the guest is emulated as every guest of
    // the suite is (a CI machine's KVM may open and still not boot one).
    options.env = {{"PELMOR_RUN_NETWORK", kNetwork},
                   {"PELMOR_DATA_DIR", data_},
                   {"PELMOR_PRESET", PELMOR_PRESET_NAME},
                   {"PELMOR_ACCEL", "tcg"}};
    return options;
  }

  // scripts/run with `args`, its output printed and its time told.
  base::RunResult Run(const std::vector<std::string>& args, base::Duration timeout) {
    std::vector<std::string> argv = {kRun};
    argv.insert(argv.end(), args.begin(), args.end());
    return Timed("scripts/run " + base::Join(args, " "), argv, timeout);
  }

  // The node's command line, as a household types it in any shell.
  base::RunResult Pelmor(const std::vector<std::string>& args, base::Duration timeout = 5min) {
    std::vector<std::string> argv = {data_ + "/bin/pelmor"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Timed("pelmor " + base::Join(args, " "), argv, timeout);
  }

  base::RunResult Timed(const std::string& what, const std::vector<std::string>& argv,
                        base::Duration timeout) {
    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(bg(), timeout);
    base::RunResult result = base::Run(ctx, argv, env());
    cancel();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    fmt::print("road: {} took {} s\n{}\n", what, took.count(), result.output);
    return result;
  }

  // The one-time link a run or `pelmor open` printed: its last line that holds an address.
  static std::string LinkIn(const std::string& output) {
    std::string link;
    static const std::regex kLink(R"((https?://\S+))");
    for (const std::string& line : base::SplitLines(output)) {
      std::smatch m;
      if (std::regex_search(line, m, kLink) && line.find("?") != std::string::npos) link = m[1];
    }
    return link;
  }

  // The household's device: its own namespace, cabled to the LAN's bridge.
  void MakeDevice() {
    const std::string lan = kNetwork + "-lan";
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", kDevice},
             {"ip", "link", "add", "eth0", "netns", kDevice, "type", "veth", "peer", "name", "dev0",
              "netns", lan},
             {"ip", "-n", lan, "link", "set", "dev0", "master", "lan0", "up"},
             {"ip", "-n", kDevice, "link", "set", "lo", "up"},
             {"ip", "-n", kDevice, "link", "set", "eth0", "up"},
             {"ip", "-n", kDevice, "addr", "add", kDeviceCIDR, "dev", "eth0"},
             {"ip", "-n", kDevice, "route", "add", "default", "via", "198.18.0.1"}}) {
      base::Result<std::string> done = base::RunChecked(bg(), step);
      ASSERT_TRUE(done) << base::Join(step, " ") << ": " << done.error().message();
    }
  }

  // pelmor.local as the device's avahi resolves it: its IPv4 address.
  std::string Resolve(const std::string& name) {
    auto [ctx, cancel] = base::WithTimeout(bg(), 5min);
    base::RunResult r =
        base::Run(ctx, {"ip", "netns", "exec", kDevice, "unshare", "--mount", "--propagation",
                        "private", "sh", "-c", kResolve, "resolve", name, "240"});
    cancel();
    EXPECT_TRUE(r.ok()) << r.output;
    // "pelmor.local\t198.18.1.23"
    std::vector<std::string> fields = base::Fields(r.output);
    return fields.size() >= 2 ? fields[1] : "";
  }

  // A step of the browser script on the device, the dashboard at its local name mapped to the
  // address the device resolved.
  base::RunResult Browse(const std::string& step, const std::string& link,
                         const std::string& address) {
    base::RunOptions options;
    options.env = {{"PLAYWRIGHT", kPlaywright},
                   {"CHROMIUM", *base::LookPath("chromium")},
                   {"LINK", link},
                   {"ADDRESS", address},
                   {"STEP", step},
                   {"SHOTS", PELMOR_ROAD_SHOTS},
                   {"FOLDER", BackupFolder()},
                   {"PROFILES", data_ + "-profiles"},
                   {"HOME", data_ + "-profiles"}};
    fs::create_directories(data_ + "-profiles");
    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(bg(), 30min);
    base::RunResult run = base::Run(
        ctx,
        {"ip", "netns", "exec", kDevice, "node", PELMOR_SOURCE_DIR "/tests/road/road_browser.cjs"},
        options);
    cancel();
    fmt::print(
        "road: browser step {} took {} s\n{}\n", step,
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count(),
        run.output);
    return run;
  }

  // Whether a process of this machine runs the node's QEMU (from its data folder's tree).
  bool GuestRuns() const {
    const std::string qemu = data_ + "/agent/qemu";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      base::Result<std::string> cmdline = base::ReadFile(entry.path().string() + "/cmdline");
      if (cmdline && cmdline->starts_with(qemu)) return true;
    }
    return false;
  }

  // The icon program of this build in the household's session: its own runtime folder under
  // the run's, the node's data folder, and an opener that writes each link it is given into
  // `links`, one a line.
  void IconOpensAndStops() {
    const std::string session = data_ + "-session";
    fs::create_directories(session + "/runtime");
    const std::string opener = session + "/opener", links = session + "/opener.links";
    {
      std::ofstream script(opener);
      script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.links\"\n";
    }
    fs::permissions(opener, fs::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    testing::TrayProgram icon(
        {.runtime = session + "/runtime", .data = data_, .admin_sock = "", .opener = opener},
        PELMOR_TRAY_PROGRAM, 20min);
    icon.Start({"--open"});
    testing::TrayControl control(session + "/runtime/pelmor-tray.sock");
    ASSERT_TRUE(control.valid());
    std::vector<std::string> seen;
    const auto said = [&seen] { return base::Join(seen, "\n"); };

    // Its first picture says the agent is starting; the first reading finds it serving.
    ASSERT_TRUE(
        control.Until(R"("kind":"icon","state":"serving","tip":"Pelmor is running")", &seen, 2min))
        << said();
    std::vector<std::string> icons;
    for (const std::string& line : seen) {
      if (line.find(R"("kind":"icon")") != std::string::npos) icons.push_back(line);
    }
    ASSERT_FALSE(icons.empty());
    EXPECT_NE(icons.front().find(R"("state":"working","tip":"Pelmor is starting")"),
              std::string::npos)
        << said();

    // The launch opens the dashboard once, with an absolute web link.
    std::vector<std::string> opened;
    for (auto end = std::chrono::steady_clock::now() + 1min;
         opened.empty() && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      base::Result<std::string> text = base::ReadFile(links);
      if (text) opened = base::SplitLines(*text);
    }
    ASSERT_FALSE(opened.empty()) << "the icon opened no link\n" << said();
    static const std::regex kWebLink(R"(^https?://[^/?#\s]+(/\S*)?$)");
    EXPECT_TRUE(std::regex_match(opened[0], kWebLink)) << opened[0];
    fmt::print("road: the icon opened {}\n", opened[0]);

    // Its menu offers Stop; chosen, the icon shows the agent stopping, then stopped.
    control.Send("menu");
    ASSERT_TRUE(control.Until(R"("kind":"menu")", &seen)) << said();
    EXPECT_NE(seen.back().find(R"({"text":"Stop Pelmor","command":2})"), std::string::npos)
        << seen.back();
    control.Send("choose 2");
    EXPECT_TRUE(control.Until(R"("state":"working","tip":"Pelmor is stopping")", &seen, 1min))
        << said();
    EXPECT_TRUE(control.Until(R"("state":"stopped","tip":"Pelmor is stopped")", &seen, 10min))
        << said();
    control.Send("close");
    EXPECT_TRUE(control.Until(R"({"kind":"delete"})", &seen)) << said();
    base::RunResult ended = icon.Wait();
    EXPECT_TRUE(ended.ok()) << ended.output;
    base::Result<std::string> text = base::ReadFile(links);
    ASSERT_TRUE(text);
    EXPECT_EQ(base::SplitLines(*text), opened) << "the icon opened a link again";
    fmt::print(
        "road: the icon took {} s and showed\n{}\n",
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count(),
        said());
  }

  // The household's own backup folder on the PC: a person's (nobody's here), not root's.
  std::string BackupFolder() const { return data_ + "-home/Pelmor Backup"; }

  // How the broker's page says devices connect, from the browser step's line
  // "broker: <host> <port> <user> <password>".
  struct BrokerAccount {
    std::string host, port, user, password;
  };
  static std::optional<BrokerAccount> AccountIn(const std::string& output) {
    static const std::regex kLine(R"(^broker: (\S+) (\d+) (\S+) (\S+)$)");
    for (const std::string& line : base::SplitLines(output)) {
      std::smatch m;
      if (std::regex_match(line, m, kLine)) return BrokerAccount{m[1], m[2], m[3], m[4]};
    }
    return std::nullopt;
  }

  // A mosquitto client on the device, speaking to the broker at `address` as `account`.
  base::RunResult Mqtt(const std::string& client, const std::string& address,
                       const BrokerAccount& account, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "ip",         "netns", "exec",       kDevice, client,          "-h", address, "-p",
        account.port, "-u",    account.user, "-P",    account.password};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(bg(), 60s);
    base::RunResult result = base::Run(ctx, argv);
    cancel();
    return result;
  }

  // Publishes `value` on `topic`, retained and acknowledged (QoS 1).
  void Keep(const std::string& address, const BrokerAccount& account, const std::string& topic,
            const std::string& value) {
    base::RunResult published =
        Mqtt("mosquitto_pub", address, account, {"-q", "1", "-r", "-t", topic, "-m", value});
    EXPECT_TRUE(published.ok()) << "publish " << value << ": " << published.output;
  }

  // The value the broker keeps on `topic`, asked until it is `want` or `within` passes (the
  // broker's port may open a while after the dashboard says it runs); the last answer.
  std::string AwaitKept(const std::string& address, const BrokerAccount& account,
                        const std::string& topic, const std::string& want, base::Duration within) {
    std::string kept;
    for (auto end = std::chrono::steady_clock::now() + within;
         kept != want && std::chrono::steady_clock::now() < end;) {
      base::RunResult read =
          Mqtt("mosquitto_sub", address, account, {"-q", "1", "-t", topic, "-C", "1", "-W", "10"});
      kept = read.ok() ? std::string(base::TrimSpace(read.output)) : "(" + read.output + ")";
      if (kept != want) std::this_thread::sleep_for(2s);
    }
    return kept;
  }

  // What the guest's repair shell answers to `commands`, typed into `pelmor debug shell` and left
  // after `within` (the escape byte ends the session): the guest's own view of a step that fails.
  base::RunResult GuestSays(const std::string& commands, base::Duration within = 45s) {
    int typed[2];
    if (::pipe(typed) != 0) return {};
    std::thread typist([fd = typed[1], commands, within] {
      const std::string text = "\n" + commands + "\n";
      (void)!::write(fd, text.data(), text.size());
      std::this_thread::sleep_for(within);
      const char escape = 0x1d;
      (void)!::write(fd, &escape, 1);
      ::close(fd);
    });
    base::RunOptions options = env();
    options.stdin_fd = typed[0];
    auto [ctx, cancel] = base::WithTimeout(bg(), within + 2min);
    base::RunResult said = base::Run(ctx, {data_ + "/bin/pelmor", "debug", "shell"}, options);
    cancel();
    typist.join();
    ::close(typed[0]);
    fmt::print("road: the guest says\n{}\n", said.output);
    return said;
  }

  std::string data_;
};

TEST_F(Road, AHouseholdInstallsSignsInAndStopsItsNode) {
  const std::map<std::string, std::string> before = hostLinks();

  // The README's command on a fresh data folder ends with the one-time link; the install built
  // "Pelmor bridge" in the PC's namespace.
  base::RunResult first = Run({}, 60min);
  ASSERT_TRUE(first.ok()) << first.output;
  EXPECT_NE(first.output.find("installing this build's release as a node"), std::string::npos);
  const std::string link = LinkIn(first.output);
  ASSERT_FALSE(link.empty()) << first.output;
  base::Result<std::string> pc_links =
      base::RunChecked(bg(), {"ip", "-n", kNetwork + "-pc", "-o", "link", "show"});
  ASSERT_TRUE(pc_links);
  EXPECT_NE(pc_links->find("Pelmor bridge"), std::string::npos) << *pc_links;
  expectHostUntouched(before);

  // The device resolves the node's name by mDNS and follows the link: signed in on the home
  // page, where the catalog's broker is offered.
  ASSERT_NO_FATAL_FAILURE(MakeDevice());
  const std::string address = Resolve("pelmor.local");
  ASSERT_TRUE(address.starts_with("198.18.")) << address;
  base::RunResult home = Browse("home", link, address);
  ASSERT_TRUE(home.ok()) << home.output;

  // The broker from the catalog, pulled from the LAN's registry: its progress shown until it
  // runs; its page says how devices connect. On the LAN a wrong password is refused by the broker
  // itself, and the account the page shows keeps a retained message.
  base::RunResult broker = Browse("broker", link, address);
  ASSERT_TRUE(broker.ok()) << broker.output;
  const std::optional<BrokerAccount> account = AccountIn(broker.output);
  ASSERT_TRUE(account) << broker.output;
  EXPECT_EQ(account->host, "pelmor.local");
  EXPECT_EQ(account->port, "1883");
  EXPECT_EQ(account->user, "devices");
  // The broker's port may open a moment after the dashboard says it runs.
  base::RunResult refused;
  for (auto end = std::chrono::steady_clock::now() + 3min;
       std::chrono::steady_clock::now() < end &&
       refused.output.find("Connection Refused: not authorised") == std::string::npos;
       std::this_thread::sleep_for(2s)) {
    refused = Mqtt("mosquitto_pub", address, {account->host, account->port, account->user, "wrong"},
                   {"-t", "road/x", "-m", "x"});
  }
  EXPECT_NE(refused.output.find("Connection Refused: not authorised"), std::string::npos)
      << refused.output;
  const std::string kTopic = "road/kept";
  Keep(address, *account, kTopic, "before the backup");
  EXPECT_EQ(AwaitKept(address, *account, kTopic, "before the backup", 1min), "before the backup");

  // `pelmor stop`, typed outside the pretend LAN, powers the guest off and ends the agent; the
  // broker stops cleanly with it, writing what it keeps.
  EXPECT_TRUE(GuestRuns());
  base::RunResult stopped = Pelmor({"stop"}, 10min);
  ASSERT_TRUE(stopped.ok()) << stopped.output;
  EXPECT_NE(stopped.output.find("pelmor is stopped"), std::string::npos) << stopped.output;
  EXPECT_FALSE(GuestRuns()) << "the guest is still running after pelmor stop";

  // A second run finds the node and starts it (from this shell, outside the namespace) rather
  // than installing again; the machine's own links stay as they were. The household signs in
  // with the link it prints, and the broker answers with the message it kept; its start took
  // its data into the ring, the copy a backup stores.
  base::RunResult second = Run({}, 40min);
  ASSERT_TRUE(second.ok()) << second.output;
  EXPECT_NE(second.output.find("a node is installed in"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("installing this build's release"), std::string::npos);
  const std::string again = LinkIn(second.output);
  ASSERT_FALSE(again.empty()) << second.output;
  expectHostUntouched(before);
  const std::string restarted = Resolve("pelmor.local");
  ASSERT_TRUE(restarted.starts_with("198.18.")) << restarted;
  base::RunResult signed_in = Browse("again", again, restarted);
  ASSERT_TRUE(signed_in.ok()) << signed_in.output;
  const std::string kept = AwaitKept(restarted, *account, kTopic, "before the backup", 3min);
  if (kept != "before the backup") GuestSays(kGuestFacts);
  ASSERT_EQ(kept, "before the backup") << "the broker lost its retained message over a restart";

  // The household key confirmed saved, the backup folder chosen from the backup page, and a
  // backup now: the folder holds the restic repository.
  fs::create_directories(BackupFolder());
  ASSERT_EQ(::chown((data_ + "-home").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(BackupFolder().c_str(), 65534, 65534), 0);
  base::RunResult backup = Browse("backup", again, restarted);
  if (!backup.ok()) GuestSays(kGuestFacts);
  ASSERT_TRUE(backup.ok()) << backup.output;
  EXPECT_TRUE(fs::exists(BackupFolder() + "/config")) << BackupFolder();
  EXPECT_TRUE(fs::is_directory(BackupFolder() + "/snapshots")) << BackupFolder();

  // A newer value replaces the kept one; restoring that night from the backups list brings the
  // one from before the backup back. Then the broker is uninstalled with a kept copy.
  Keep(restarted, *account, kTopic, "after the backup");
  EXPECT_EQ(AwaitKept(restarted, *account, kTopic, "after the backup", 1min), "after the backup");
  base::RunResult restore = Browse("restore", again, restarted);
  ASSERT_TRUE(restore.ok()) << restore.output;
  EXPECT_EQ(AwaitKept(restarted, *account, kTopic, "before the backup", 3min), "before the backup")
      << "the restored broker does not hold what it kept at the backup";
  base::RunResult uninstall = Browse("uninstall", again, restarted);
  ASSERT_TRUE(uninstall.ok()) << uninstall.output;

  // The doctor on the healthy node, each row by its text.
  base::RunResult doctor = Pelmor({"doctor"});
  EXPECT_TRUE(doctor.ok()) << doctor.output;
  for (const std::string& row : std::vector<std::string>{
           "[OK  ] agent       pelmor-agent is running and answered",
           "[OK  ] network     Pelmor bridge is up (the guest's network hangs off it, bridge)",
           "[OK  ] data-disk   ", "[OK  ] guest       the guest answers on its control channel",
           "[OK  ] role        serving your home (a lone node, nothing to replicate to)",
           "[OK  ] address     the reverse proxy answers at http://" + restarted + "/healthz",
           "[OK  ] name        published as ", "[OK  ] volume      ",
           "[OK  ] cert        no certificate (none is issued without a Pelmor account)",
           "result: nothing wrong found."}) {
    EXPECT_NE(doctor.output.find(row), std::string::npos) << row;
  }
  EXPECT_NE(doctor.output.find(" and pelmor.local\n"), std::string::npos) << doctor.output;

  // The household's icon, started with --open as the Start menu's entry starts it: it shows
  // "starting", then the node serving, opens the dashboard once and stops the node from its menu;
  // the restarted guest powers off with it.
  EXPECT_TRUE(GuestRuns());
  ASSERT_NO_FATAL_FAILURE(IconOpensAndStops());
  EXPECT_FALSE(GuestRuns()) << "the guest is still running after the icon's Stop";

  // `pelmor stop` again finds the node stopped: the agent does not answer, and the service
  // manager has nothing left to stop.
  stopped = Pelmor({"stop"}, 10min);
  EXPECT_TRUE(stopped.ok()) << stopped.output;
  EXPECT_NE(stopped.output.find("the agent does not answer ("), std::string::npos)
      << stopped.output;
  EXPECT_NE(stopped.output.find("pelmor is stopped"), std::string::npos) << stopped.output;
  EXPECT_FALSE(GuestRuns()) << "the guest is still running after pelmor stop";
}

}  // namespace
}  // namespace pelmor
