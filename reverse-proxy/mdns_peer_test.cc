// The publisher against real mDNS peers, in network namespaces of the test's own: "guest" (the
// household link eth1 and a silent eth0) and "lan" (a bridge to eth1, and eth0's other end).
// python3-zeroconf browses and resolves, dig reads legacy unicast answers strictly, and a raw
// reader (dnspython) records every datagram with its interface and IP TTL.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "reverse-proxy/mdns_ask.h"
#include "reverse-proxy/mdns_publisher.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/python_peer.h"
#include "testing/temp_dir.h"

namespace pelmor::reverseproxy {
namespace {

using ::testing::HasSubstr;

base::Context bg() { return base::Context::Background(); }

constexpr char kVIP[] = "192.168.77.50";
constexpr char kGuestAddr[] = "192.168.77.2";
constexpr char kLanAddr[] = "192.168.77.10";

// Records every mDNS datagram heard on the named interfaces as one line: the time, the arrival
// interface, the IP TTL, the source, "query" or "response", and each record's name, type, class
// and TTL ("name|type|class|ttl", separated by ";"), and the questions ("name|type|class").
constexpr char kRawReader[] = R"(
import socket, struct, sys, time
import dns.message
out = open(sys.argv[2], 'a', buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('', 5353))
names = {}
for name in sys.argv[3:]:
    index = socket.if_nametoindex(name)
    names[index] = name
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack('4s4si', socket.inet_aton('224.0.0.251'), b'\0\0\0\0', index))
IP_PKTINFO, IP_RECVTTL, SO_TIMESTAMPNS = 8, 12, 35  # not named by Python's socket module
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
# The kernel's arrival time, not the moment this reader got round to it: on a loaded machine
# the reader can be late by a good part of a second, which would squeeze the gaps it reports.
s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
write_port(5353)
while True:
    data, anc, _, src = s.recvmsg(9000, 1024)
    iface, ttl = '?', -1
    arrived = time.monotonic()
    for level, kind, value in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack('qq', value[:16])
            arrived = sec + nsec / 1e9 - (time.time() - time.monotonic())
        elif level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            iface = names.get(struct.unpack('i', value[:4])[0], '?')
        elif level == socket.IPPROTO_IP and kind == socket.IP_TTL:
            ttl = struct.unpack('i', value[:4])[0]
    try:
        m = dns.message.from_wire(data)
        kind = 'response' if m.flags & 0x8000 else 'query'
        records = ';'.join('%s|%d|%d|%d' % (str(r.name), r.rdtype, r.rdclass, r.ttl)
                           for r in m.answer + m.additional)
        questions = ';'.join('%s|%d|%d' % (str(q.name), q.rdtype, q.rdclass) for q in m.question)
    except Exception as e:
        kind, records, questions = 'error', str(e), ''
    out.write('%f\t%s\t%d\t%s\t%s\t%s\t%s\n' % (arrived, iface, ttl, src[0], kind,
                                                records, questions))
)";

// Browses a service type and logs what it finds: "add", the instance, its server, port,
// addresses and TXT bytes in hex; "remove" and the instance.
constexpr char kBrowser[] = R"(
import sys, time
from zeroconf import Zeroconf, ServiceBrowser, IPVersion
out = open(sys.argv[2], 'a', buffering=1)
zc = Zeroconf(interfaces=[sys.argv[3]], ip_version=IPVersion.V4Only)
class Listener:
    def add_service(self, zc, type_, name):
        info = zc.get_service_info(type_, name, timeout=3000)
        if info:
            out.write('add\t%s\t%s\t%d\t%s\t%s\n' % (name, info.server, info.port,
                      ','.join(info.parsed_addresses()), info.text.hex()))
        else:
            out.write('add\t%s\tunresolved\n' % name)
    def remove_service(self, zc, type_, name):
        out.write('remove\t%s\n' % name)
    def update_service(self, zc, type_, name):
        pass
ServiceBrowser(zc, sys.argv[4], Listener())
write_port(5353)
while True:
    time.sleep(1)
)";

// Publishes one service from another responder: in "guest" a host-network app's own responder,
// in "lan" another appliance claiming the appliance's name.
constexpr char kPublisher[] = R"(
import socket, sys, time
from zeroconf import Zeroconf, ServiceInfo, IPVersion
zc = Zeroconf(interfaces=[sys.argv[2]], ip_version=IPVersion.V4Only)
type_, instance, server, addr, port = sys.argv[3:8]
zc.register_service(ServiceInfo(type_, instance + '.' + type_, port=int(port), server=server,
                                addresses=[socket.inet_aton(addr)]), allow_name_change=True)
write_port(5353)
while True:
    time.sleep(1)
)";

// The start of a querier's script: `s`, a socket on port 5353 in the mDNS group on the
// interface whose address is the first argument, asking out of that interface.
constexpr char kQuerierSocket[] = R"(
import socket, struct, sys, time
import dns.message, dns.rdatatype
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('', 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton('224.0.0.251') + socket.inet_aton(sys.argv[1]))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
)";

// Asks for each name's address from port 5353 (answers come by multicast) and prints
// "name address" lines; "name -" when nothing came within 2.5 seconds.
const std::string kResolver = std::string(kQuerierSocket) + R"(
s.settimeout(0.2)
for name in sys.argv[2:]:
    q = dns.message.make_query(name, 'A')
    q.id = 0
    found, start = '-', time.monotonic()
    s.sendto(q.to_wire(), ('224.0.0.251', 5353))
    again = True
    while found == '-' and time.monotonic() < start + 2.5:
        # Asked again after a second, as queriers do: an answer multicast just before the first
        # question is not repeated within the second.
        if again and time.monotonic() > start + 1.1:
            s.sendto(q.to_wire(), ('224.0.0.251', 5353))
            again = False
        try:
            data = s.recv(9000)
        except socket.timeout:
            continue
        try:
            m = dns.message.from_wire(data)
        except Exception:
            continue  # not ours to judge here
        for rrset in m.answer:
            if rrset.rdtype == dns.rdatatype.A and str(rrset.name).lower() == name.lower() + '.':
                rd = rrset[0]  # a flush bit leaves dnspython with the bare bytes
                found = rd.address if hasattr(rd, 'address') else socket.inet_ntoa(rd.data)
    print(name, found, flush=True)
)";

// The lines of a peer's log file, each cut at its tabs.
std::vector<std::vector<std::string>> readLines(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(base::Split(line, "\t"));
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    bg().WaitFor(std::chrono::milliseconds(50));
  }
  return done();
}

class MdnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("network namespaces need root");
    if (!base::LookPath("ip") || !testing::PythonPeer::Available()) {
      PELMOR_SKIP_WITHOUT_PEER("ip and python3 are needed");
    }
    if (!base::Run(bg(), {"/usr/bin/python3", "-c", "import zeroconf, dns.message"}).ok()) {
      PELMOR_SKIP_WITHOUT_PEER("python3-zeroconf and python3-dnspython are needed");
    }
    const std::string id = std::to_string(::getpid());
    guest_ = "pmdns-guest-" + id;
    lan_ = "pmdns-lan-" + id;
    ASSERT_TRUE(ip({"netns", "add", guest_}));
    ASSERT_TRUE(ip({"netns", "add", lan_}));
    ASSERT_TRUE(ip({"-n", lan_, "link", "add", "br0", "type", "bridge"}));
    ASSERT_TRUE(ip({"-n", lan_, "addr", "add", std::string(kLanAddr) + "/24", "dev", "br0"}));
    ASSERT_TRUE(ip({"-n", lan_, "link", "set", "br0", "up"}));
    addHouseholdLink();
    ASSERT_TRUE(ip({"link", "add", "name", "eth0", "netns", guest_, "type", "veth", "peer", "name",
                    "side0", "netns", lan_}));
    ASSERT_TRUE(ip({"-n", guest_, "addr", "add", "10.77.0.2/24", "dev", "eth0"}));
    ASSERT_TRUE(ip({"-n", lan_, "addr", "add", "10.77.0.1/24", "dev", "side0"}));
    for (const auto& [ns, dev] :
         {std::pair{guest_, "eth0"}, {guest_, "lo"}, {lan_, "side0"}, {lan_, "lo"}}) {
      ASSERT_TRUE(ip({"-n", ns, "link", "set", dev, "up"}));
    }
    files_ = {dir_.Path("mdns.env"), dir_.Path("vip.live"), dir_.Path("vip.env"),
              dir_.Path("mdns.published"), dir_.Path("mdns.other")};
    dir_.WriteFile("mdns.env", "FLOCK_NAME=home\n");
    dir_.WriteFile("vip.live", std::string("VIP_ADDR=") + kVIP + "/24\n");
    writeRoutes(true);
  }

  void TearDown() override {
    stopPublisher();
    peers_.clear();
    if (!lan_.empty()) (void)ip({"netns", "del", lan_});
    if (!guest_.empty()) (void)ip({"netns", "del", guest_});
  }

  // eth1 in "guest" with its own address and the service address, its peer in lan's bridge.
  void addHouseholdLink() {
    ASSERT_TRUE(ip({"link", "add", "name", "eth1", "netns", guest_, "type", "veth", "peer", "name",
                    "lan0", "netns", lan_}));
    ASSERT_TRUE(ip({"-n", lan_, "link", "set", "lan0", "master", "br0", "up"}));
    ASSERT_TRUE(ip({"-n", guest_, "addr", "add", std::string(kGuestAddr) + "/24", "dev", "eth1"}));
    ASSERT_TRUE(ip({"-n", guest_, "addr", "add", std::string(kVIP) + "/24", "dev", "eth1"}));
    ASSERT_TRUE(ip({"-n", guest_, "link", "set", "eth1", "up"}));
  }

  // The broker app with its service, or only the media app (the broker uninstalled).
  void writeRoutes(bool broker) {
    std::string apps =
        R"({"name":"media","hosts":["pelmor-home-media.local","pelmor-media.local"],"address":"10.88.0.3"})";
    if (broker) {
      apps +=
          R"(,{"name":"mqtt","hosts":["pelmor-home.local","pelmor-mqtt.local"],"address":"10.88.0.2",)"
          R"("announce":[{"name":"Home broker 1.0","type":"_mqtt._tcp","port":1883}]})";
    }
    dir_.WriteFile("routes.json.tmp", R"({"apps":[)" + apps + "]}");
    std::filesystem::rename(dir_.Path("routes.json.tmp"), dir_.Path("routes.json"));
  }

  // Runs `work` on a thread inside the namespace; threads it starts stay there.
  void in(const std::string& ns, const std::function<void()>& work) {
    std::thread inside([&] {
      base::UniqueFd fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::setns(fd.get(), CLONE_NEWNET), 0) << errno;
      work();
    });
    inside.join();
  }

  testing::PythonPeer* peer(const std::string& ns, const char* script,
                            std::vector<std::string> args) {
    testing::PythonPeer* started = nullptr;
    in(ns, [&] {
      auto p = testing::PythonPeer::Start(std::string(testing::kPortFile) + script, args);
      ASSERT_TRUE(p.has_value()) << p.error().message();
      peers_.push_back(std::move(*p));
      started = peers_.back().get();
    });
    return started;
  }

  void startPublisher(std::chrono::milliseconds every) {
    in(guest_, [&] {
      auto ifaces = mdnsIfaces();
      ASSERT_TRUE(ifaces.has_value()) << ifaces.error().message();
      EXPECT_EQ(*ifaces, std::vector<std::string>{"eth1"});
      routes_ = std::make_unique<RouteReloader>(dir_.Path("routes.json"), logs_.log());
      responder_ = std::make_unique<MdnsResponder>(*ifaces, askLAN, logs_.log());
      tasks_ = std::make_unique<base::TaskGroup>();
      serveMDNS(bg(), *responder_, *routes_, *tasks_, logs_.log(), files_, every);
    });
  }

  void stopPublisher() {
    tasks_.reset();
    if (responder_) responder_->close();
    responder_.reset();
  }

  base::RunResult inLan(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", lan_});
    base::RunOptions options;
    options.output = base::OutputMode::kSeparate;
    return base::Run(bg(), argv, options);
  }

  std::string resolve(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kResolver, kLanAddr};
    argv.insert(argv.end(), names.begin(), names.end());
    base::RunResult r = inLan(argv);
    EXPECT_TRUE(r.ok()) << r.error_output;
    return r.output;
  }

  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    base::Result<std::string> out = base::RunChecked(bg(), args);
    EXPECT_TRUE(out) << out.error().message();
    return out.has_value();
  }

  testing::TempDir dir_;
  testing::LogCapture logs_;
  MdnsFiles files_;
  std::string guest_, lan_;
  std::vector<std::unique_ptr<testing::PythonPeer>> peers_;
  std::unique_ptr<RouteReloader> routes_;
  std::unique_ptr<MdnsResponder> responder_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

// avahi in a mount namespace of its own (run under `unshare --mount`), with its own system bus:
// an avahi named "pelmor" on lan's bridge, then what avahi-resolve, avahi-browse and getent
// (through libnss-mdns) find. Prints "log:" lines of avahi's host name and the tools' output.
constexpr char kAvahi[] = R"(
import os, subprocess, sys, time
work, names = sys.argv[1], sys.argv[2:]
for d in ('/run/dbus', '/run/avahi-daemon'):
    os.makedirs(d, exist_ok=True)
    subprocess.run(['mount', '-t', 'tmpfs', 'tmpfs', d], check=True)
with open(work + '/nsswitch.conf', 'w') as f:
    f.write('hosts: files mdns4\n')
subprocess.run(['mount', '--bind', work + '/nsswitch.conf', '/etc/nsswitch.conf'], check=True)
with open(work + '/bus.conf', 'w') as f:
    f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
            '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            '<busconfig><type>system</type>'
            '<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>'
            '<policy context="default"><allow user="*"/><allow own="*"/>'
            '<allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>\n')
with open(work + '/avahi.conf', 'w') as f:
    f.write('[server]\nhost-name=pelmor\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=br0\n'
            'enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n'
            '[publish]\npublish-hinfo=no\npublish-workstation=no\n')
bus = subprocess.Popen(['dbus-daemon', '--config-file=' + work + '/bus.conf', '--nofork',
                        '--nopidfile'])
for _ in range(100):
    if os.path.exists('/run/dbus/system_bus_socket'):
        break
    time.sleep(0.05)
log = open(work + '/avahi.log', 'w')
avahi = subprocess.Popen(['avahi-daemon', '-f', work + '/avahi.conf', '--no-drop-root',
                          '--no-chroot', '--no-rlimits'], stdout=log, stderr=log)
try:
    for _ in range(300):
        if 'Server startup complete' in open(work + '/avahi.log').read():
            break
        time.sleep(0.05)
    def run(argv):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=20)
        return r.stdout.strip()
    for name in names:
        print('resolve:', run(['avahi-resolve', '-4', '-n', name]))
    print('browse:', run(['avahi-browse', '-rpt', '_mqtt._tcp']))
    for name in names:
        print('getent:', run(['getent', 'hosts', name]))
    for line in open(work + '/avahi.log'):
        if 'Host name' in line:
            print('log:', line.strip())
finally:
    avahi.terminate()
    bus.terminate()
    avahi.wait()
    bus.wait()
)";

// A response the raw reader heard.
struct Heard {
  double t = 0;
  std::string iface;
  int ipttl = 0;
  std::string src;
  struct Record {
    std::string name;
    int type = 0, klass = 0;
    long ttl = 0;
  };
  std::vector<Record> records;
};

std::vector<Heard> heard(const std::string& path) {
  std::vector<Heard> out;
  for (const auto& f : readLines(path)) {
    if (f.size() < 6 || f[4] != "response") continue;
    Heard h{std::stod(f[0]), f[1], std::stoi(f[2]), f[3], {}};
    for (const std::string& r : base::Split(f[5], ";")) {
      auto parts = base::Split(r, "|");
      if (parts.size() != 4) continue;
      h.records.push_back(
          {parts[0], std::stoi(parts[1]), std::stoi(parts[2]), std::stol(parts[3])});
    }
    out.push_back(std::move(h));
  }
  return out;
}

bool hasRecord(const Heard& h, std::string_view name, int type, long ttl) {
  return std::any_of(h.records.begin(), h.records.end(), [&](const Heard::Record& r) {
    return r.name == name && r.type == type && r.ttl == ttl;
  });
}

std::vector<std::vector<std::string>> browsed(const std::string& path, std::string_view event) {
  std::vector<std::vector<std::string>> out;
  for (auto& f : readLines(path)) {
    if (f[0] == event) out.push_back(f);
  }
  return out;
}

std::string fileOr(const std::string& path, std::string absent) {
  std::ifstream in(path);
  if (!in) return absent;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr char kBroker[] = "Home broker 1.0._mqtt._tcp.local.";

TEST_F(MdnsPeerTest, PeersFindTheNamesAndTheBrokerAcrossAnInstall) {
  const std::string raw = dir_.Path("raw"), browse = dir_.Path("browse");
  peer(lan_, kRawReader, {raw, "br0", "side0"});
  peer(lan_, kBrowser, {browse, kLanAddr, "_mqtt._tcp.local."});
  startPublisher(std::chrono::seconds(2));
  EXPECT_EQ(describe(responder_->world()), "5 name(s) and 1 service record(s) at 192.168.77.50");

  // zeroconf finds the broker, resolved to the service address through its SRV target.
  ASSERT_TRUE(
      eventually([&] { return !browsed(browse, "add").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(browsed(browse, "add")[0],
            (std::vector<std::string>{"add", kBroker, "pelmor-home.local.", "1883", kVIP, "00"}));
  EXPECT_EQ(resolve({"pelmor.local", "PELMOR-HOME.local", "pelmor-media.local",
                     "pelmor-home-media.local", "pelmor-mqtt.local", "pelmor-none.local"}),
            "pelmor.local 192.168.77.50\nPELMOR-HOME.local 192.168.77.50\n"
            "pelmor-media.local 192.168.77.50\npelmor-home-media.local 192.168.77.50\n"
            "pelmor-mqtt.local 192.168.77.50\npelmor-none.local -\n");
  EXPECT_EQ(fileOr(files_.published, "absent"), "home\n");
  EXPECT_EQ(fileOr(files_.other, "absent"), "absent");

  // dig, strict about encodings, over legacy unicast to the guest's address.
  if (base::LookPath("dig")) {
    struct Case {
      std::vector<std::string> args;
      std::vector<std::string> lines;
    } cases[] = {
        {{"pelmor.local", "A"}, {"pelmor.local.\t\t10\tIN\tA\t192.168.77.50"}},
        {{"pelmor.local", "AAAA"}, {"pelmor.local.\t\t10\tIN\tNSEC\tpelmor.local. A"}},
        {{"_mqtt._tcp.local", "PTR"},
         {"_mqtt._tcp.local.\t10\tIN\tPTR\tHome\\032broker\\0321\\.0._mqtt._tcp.local.",
          "Home\\032broker\\0321\\.0._mqtt._tcp.local. 10 IN SRV 0 0 1883 pelmor-home.local.",
          "Home\\032broker\\0321\\.0._mqtt._tcp.local. 10 IN TXT \"\"",
          "pelmor-home.local.\t10\tIN\tA\t192.168.77.50"}},
    };
    for (const Case& c : cases) {
      std::vector<std::string> argv = {
          "dig", std::string("@") + kGuestAddr, "-p", "5353", "+norecurse", "+time=2", "+tries=2"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      base::RunResult r = inLan(argv);
      EXPECT_TRUE(r.ok()) << r.output << r.error_output;
      EXPECT_THAT(r.output, HasSubstr("status: NOERROR")) << r.output;
      EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Warning"))) << r.output;  // parser's
      EXPECT_THAT(r.output, ::testing::Not(HasSubstr("FORMERR"))) << r.output;
      for (const std::string& line : c.lines) EXPECT_THAT(r.output, HasSubstr(line)) << r.output;
    }
  } else {
    ADD_FAILURE() << "dig (bind9-dnsutils) is needed";
  }

  // The announcements: at least two a second apart, lifetimes and flush bits by type, IP TTL
  // 255, and nothing on eth0.
  std::vector<Heard> first = heard(raw);
  std::vector<double> times;
  for (const Heard& h : first) {
    EXPECT_EQ(h.iface, "br0");
    EXPECT_EQ(h.ipttl, 255);
    // The unsolicited announcements carry everything, the service enumeration among it.
    if (hasRecord(h, "_services._dns-sd._udp.local.", 12, 4500) &&
        hasRecord(h, "pelmor.local.", 1, 120)) {
      times.push_back(h.t);
    }
    for (const Heard::Record& r : h.records) {
      const bool flush = (r.klass & 0x8000) != 0;
      if (r.type == 12) {
        EXPECT_EQ(r.ttl, 4500) << r.name;
        EXPECT_FALSE(flush) << r.name;
      } else {
        EXPECT_EQ(r.ttl, r.type == 16 ? 4500 : 120) << r.name << " " << r.type;
        EXPECT_TRUE(flush) << r.name << " " << r.type;
      }
    }
  }
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 0.9);
  EXPECT_LE(times[1] - times[0], 1.5);

  // Uninstall: the broker goes with goodbyes for what left, none for names it shared.
  writeRoutes(false);
  ASSERT_TRUE(
      eventually([&] { return !browsed(browse, "remove").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(browsed(browse, "remove")[0][1], kBroker);
  bool mqtt_bye = false;
  for (const Heard& h : heard(raw)) {
    EXPECT_FALSE(hasRecord(h, "pelmor.local.", 1, 0));
    EXPECT_FALSE(hasRecord(h, "pelmor-home.local.", 1, 0));
    mqtt_bye = mqtt_bye || hasRecord(h, "pelmor-mqtt.local.", 1, 0);
  }
  EXPECT_TRUE(mqtt_bye);
  EXPECT_EQ(resolve({"pelmor-mqtt.local", "pelmor-media.local"}),
            "pelmor-mqtt.local -\npelmor-media.local 192.168.77.50\n");

  // Install again: the first announcement follows the routes change within a tick.
  const std::size_t before = heard(raw).size();
  const double changed =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  writeRoutes(true);
  ASSERT_TRUE(
      eventually([&] { return browsed(browse, "add").size() >= 2; }, std::chrono::seconds(10)));
  double announced = 0;
  const std::vector<Heard> all = heard(raw);
  for (std::size_t i = before; i < all.size() && announced == 0; ++i) {
    if (hasRecord(all[i], "_mqtt._tcp.local.", 12, 4500)) announced = all[i].t;
  }
  ASSERT_GT(announced, 0);
  // Within one tick; the figure itself is measured by bench/mdns_latency.sh.
  EXPECT_LE(announced - changed, 5.0);

  // A host-network app's own responder beside ours: both keep answering.
  peer(guest_, kPublisher,
       {kGuestAddr, "_ipp._tcp.local.", "Printer", "guest-app.local.", kGuestAddr, "631"});
  const std::string printers = dir_.Path("printers");
  peer(lan_, kBrowser, {printers, kLanAddr, "_ipp._tcp.local."});
  ASSERT_TRUE(
      eventually([&] { return !browsed(printers, "add").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(browsed(printers, "add")[0],
            (std::vector<std::string>{"add", "Printer._ipp._tcp.local.", "guest-app.local.", "631",
                                      kGuestAddr, ""}));
  EXPECT_EQ(resolve({"pelmor.local", "pelmor-home.local"}),
            "pelmor.local 192.168.77.50\npelmor-home.local 192.168.77.50\n");

  // However often asked, a record went out on the link at most once a second.
  double last = -10;
  for (const Heard& h : heard(raw)) {
    if (!hasRecord(h, "pelmor.local.", 1, 120)) continue;
    EXPECT_GE(h.t - last, 0.9) << h.t;  // a second at the sender, less the link's jitter
    last = h.t;
  }

  // Stopping says goodbye for everything.
  stopPublisher();
  ASSERT_TRUE(eventually(
      [&] {
        for (const Heard& h : heard(raw)) {
          if (hasRecord(h, "pelmor.local.", 1, 0)) return true;
        }
        return false;
      },
      std::chrono::seconds(5)));
  for (const Heard& h : heard(raw)) EXPECT_NE(h.iface, "side0");
}

// Sends one question for pelmor.local from each "source:port" (port 0 for a legacy querier's
// own) straight to the responder's address, and prints "source:port answered" or "... silent".
constexpr char kUnicastAsker[] = R"(
import socket, sys
import dns.message
for case in sys.argv[2:]:
    source, port = case.split(':')
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((source, int(port)))
    s.settimeout(1.5)
    s.sendto(dns.message.make_query('pelmor.local', 'A').to_wire(), (sys.argv[1], 5353))
    try:
        s.recvfrom(9000)
        print(case, 'answered', flush=True)
    except socket.timeout:
        print(case, 'silent', flush=True)
    s.close()
)";

TEST_F(MdnsPeerTest, AnswersSentToTheAskerGoOnlyToOneOnTheLink) {
  // A querier beyond a router: lan holds an address of another network, and the guest reaches
  // it through lan, so that an answer to it would arrive.
  ASSERT_TRUE(ip({"-n", lan_, "addr", "add", "10.99.0.5/32", "dev", "br0"}));
  ASSERT_TRUE(ip({"-n", guest_, "route", "add", "default", "via", kLanAddr}));
  startPublisher(std::chrono::seconds(2));
  // Settled: the announcements are out.
  EXPECT_EQ(resolve({"pelmor.local"}), "pelmor.local 192.168.77.50\n");
  const std::string on = std::string(kLanAddr);
  base::RunResult r = inLan({"/usr/bin/python3", "-c", kUnicastAsker, kGuestAddr, on + ":0",
                             "10.99.0.5:0", on + ":5353", "10.99.0.5:5353"});
  ASSERT_TRUE(r.ok()) << r.output << r.error_output;
  EXPECT_EQ(r.output, on + ":0 answered\n10.99.0.5:0 silent\n" + on +
                          ":5353 answered\n10.99.0.5:5353 silent\n");
}

TEST_F(MdnsPeerTest, AnotherApplianceIsReportedAndOursStillAnswer) {
  peer(lan_, kPublisher,
       {kLanAddr, "_http._tcp.local.", "Other", "pelmor.local.", "192.168.77.99", "80"});
  // Settled: a responder that has just announced its name stays quiet for a second after.
  in(guest_, [&] {
    ASSERT_TRUE(eventually(
        [&] {
          auto [ctx, cancel] = base::WithTimeout(bg(), std::chrono::seconds(1));
          return askLAN(ctx, {"eth1"}, "pelmor.local") == "192.168.77.99";
        },
        std::chrono::seconds(10)));
  });
  // The peer multicasts a record at most once a second, and a loaded machine can hold its answer
  // past the publisher's one-second ask: a start that heard nothing is tried again.
  for (int attempt = 0; attempt < 3 && fileOr(files_.other, "absent") == "absent"; ++attempt) {
    stopPublisher();
    bg().WaitFor(std::chrono::milliseconds(1100));
    startPublisher(std::chrono::seconds(2));
  }
  EXPECT_EQ(fileOr(files_.other, "absent"), "192.168.77.99\n");
  EXPECT_EQ(fileOr(files_.published, "absent"), "home\n");
  EXPECT_EQ(resolve({"pelmor-home.local"}), "pelmor-home.local 192.168.77.50\n");
  // Without a service address: silence, and both reports go.
  dir_.WriteFile("vip.live", "");
  ASSERT_TRUE(eventually([&] { return fileOr(files_.other, "absent") == "absent"; },
                         std::chrono::seconds(5)));
  EXPECT_EQ(fileOr(files_.published, "absent"), "absent");
  EXPECT_EQ(resolve({"pelmor-home.local"}), "pelmor-home.local -\n");
}

TEST_F(MdnsPeerTest, ARecreatedInterfaceIsJoinedAndAnnouncedAgain) {
  const std::string raw = dir_.Path("raw");
  peer(lan_, kRawReader, {raw, "br0"});
  startPublisher(std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return heard(raw).size() >= 2; }, std::chrono::seconds(5)));
  ASSERT_TRUE(ip({"-n", guest_, "link", "del", "eth1"}));
  const std::size_t before = heard(raw).size();
  addHouseholdLink();
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = heard(raw);
        return all.size() > before && hasRecord(all.back(), "pelmor.local.", 1, 120);
      },
      std::chrono::seconds(5)));
}

TEST_F(MdnsPeerTest, AvahiRenamesItselfAndFindsTheNamesAndTheBroker) {
  for (const char* tool :
       {"avahi-daemon", "avahi-resolve", "avahi-browse", "dbus-daemon", "unshare"}) {
    if (!base::LookPath(tool))
      PELMOR_SKIP_WITHOUT_PEER("avahi-daemon, avahi-utils and dbus are needed");
  }
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/libnss_mdns4.so.2")) {
    PELMOR_SKIP_WITHOUT_PEER("libnss-mdns is needed");
  }
  startPublisher(std::chrono::seconds(2));
  base::RunResult r =
      inLan({"unshare", "--mount", "--propagation", "private", "/usr/bin/python3", "-c", kAvahi,
             dir_.path(), "pelmor.local", "pelmor-home.local", "pelmor-media.local"});
  ASSERT_TRUE(r.ok()) << r.output << r.error_output;
  EXPECT_THAT(r.output, HasSubstr("resolve: pelmor.local\t192.168.77.50\n"));
  EXPECT_THAT(r.output, HasSubstr("resolve: pelmor-home.local\t192.168.77.50\n"));
  EXPECT_THAT(r.output, HasSubstr("resolve: pelmor-media.local\t192.168.77.50\n"));
  EXPECT_THAT(r.output, HasSubstr("=;br0;IPv4;Home\\032broker\\0321\\.0;_mqtt._tcp;local;"
                                  "pelmor-home.local;192.168.77.50;1883;\n"));
  EXPECT_THAT(r.output, HasSubstr("getent: 192.168.77.50   pelmor-media.local\n"));
  // Our answer met avahi's probe for "pelmor": avahi took another name, we kept ours.
  EXPECT_THAT(r.output, HasSubstr("Host name conflict, retrying with pelmor-2")) << r.output;
  EXPECT_EQ(resolve({"pelmor.local"}), "pelmor.local 192.168.77.50\n");
}

// Asks for one PTR once a second on a fixed schedule, `count` times, and prints how many of
// those questions an answer followed within their second; then asks once more a second after
// the last and again 0.4 s after that, and prints "answered" or "silent" for each.
const std::string kQueryTrain = std::string(kQuerierSocket) + R"(
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
name, count = sys.argv[2], int(sys.argv[3])
q = dns.message.make_query(name, 'PTR')
q.id = 0
def ask(at, until):
    time.sleep(max(0, at - time.monotonic()))
    s.sendto(q.to_wire(), ('224.0.0.251', 5353))
    got = False
    while time.monotonic() < until:
        s.settimeout(max(0.01, until - time.monotonic()))
        try:
            m = dns.message.from_wire(s.recv(9000))
        except (socket.timeout, Exception):
            continue
        got = got or (m.flags & 0x8000 != 0 and any(str(r.name) == name for r in m.answer))
    return got
start = time.monotonic()
answered = sum(ask(start + i, start + i + 1) for i in range(count))
print('answered %d of %d' % (answered, count), flush=True)
print('a second after:', 'answered' if ask(start + count, start + count + 0.4) else 'silent')
print('0.4 s after:', 'answered' if ask(start + count + 0.4, start + count + 1.3) else 'silent')
)";

TEST_F(MdnsPeerTest, EveryQueryASecondApartIsAnsweredAndOneWithinTheLimitIsNot) {
  startPublisher(std::chrono::seconds(2));
  // Settled: the announcements are out, the second a second after the first.
  EXPECT_EQ(resolve({"pelmor.local"}), "pelmor.local 192.168.77.50\n");
  bg().WaitFor(std::chrono::milliseconds(1500));
  base::RunResult r =
      inLan({"/usr/bin/python3", "-c", kQueryTrain, kLanAddr, "_mqtt._tcp.local.", "8"});
  ASSERT_TRUE(r.ok()) << r.output << r.error_output;
  EXPECT_EQ(r.output, "answered 8 of 8\na second after: answered\n0.4 s after: silent\n");
}

}  // namespace
}  // namespace pelmor::reverseproxy
