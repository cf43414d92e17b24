#include "reverse-proxy/mdns_server.h"

#include <boost/asio.hpp>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>

#include "reverse-proxy/mdns_limit.h"

namespace pelmor::reverseproxy {

namespace asio = boost::asio;
using Clock = MulticastLimit::Clock;

namespace {

constexpr auto kAnnounceGap = std::chrono::seconds(1);
// How far apart one record's multicasts on an interface are, at the least (MulticastLimit).
constexpr auto kMulticastGap = std::chrono::seconds(1);
constexpr auto kProbeGap = std::chrono::milliseconds(250);
constexpr int kAnnouncements = 2;

// One socket under the loop: the descriptor stays owned by the MdnsSocket.
struct Watched {
  MdnsSocket socket;
  asio::posix::stream_descriptor wait;
  Watched(asio::io_context& io, MdnsSocket s) : socket(std::move(s)), wait(io, socket.fd()) {}
  ~Watched() { (void)wait.release(); }
};

}  // namespace

class MdnsServer::Impl {
 public:
  Impl(MdnsZone zone, std::vector<std::string> ifaces, base::Logf log)
      : zone_(std::move(zone)),
        names_(std::move(ifaces)),
        indexes_(names_.size(), 0),
        log_(std::move(log)),
        failures_(log_),
        random_(std::random_device{}()) {}

  ~Impl() { stop(); }

  base::Status start(MdnsSocket v4, std::optional<MdnsSocket> v6) {
    sockets_.push_back(std::make_unique<Watched>(io_, std::move(v4)));
    if (v6) sockets_.push_back(std::make_unique<Watched>(io_, std::move(*v6)));
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const unsigned index = InterfaceIndex(names_[i]);
      if (index == 0) continue;
      if (auto ok = join(index); !ok) return ok;
      indexes_[i] = index;
    }
    for (auto& w : sockets_) receive(*w);
    thread_ = std::jthread([this] { io_.run(); });
    asio::post(io_, [this] {
      for (unsigned index : currentIndexes()) announce(index, kAnnouncements);
    });
    return {};
  }

  void close(const Impl* successor) {
    stop();
    std::vector<DnsRecord> leaving;
    for (const DnsRecord& r : zone_.Records()) {
      const bool kept =
          successor != nullptr &&
          std::any_of(successor->zone_.Records().begin(), successor->zone_.Records().end(),
                      [&](const DnsRecord& s) { return s.SameRecord(r); });
      if (!kept) leaving.push_back(r);
    }
    if (leaving.empty()) return;
    for (unsigned index : currentIndexes()) sendRecords(Goodbyes(leaving), index);
  }

  void refresh() {
    std::vector<unsigned> fresh;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < names_.size(); ++i) {
        const unsigned index = InterfaceIndex(names_[i]);
        if (index == indexes_[i]) continue;
        indexes_[i] = index;
        if (index != 0) fresh.push_back(index);
      }
    }
    for (unsigned index : fresh) {
      if (auto ok = join(index); !ok) {
        failures_.SayFor("join", "mdns: {}", ok.error().message());
        continue;
      }
      asio::post(io_, [this, index] { announce(index, kAnnouncements); });
    }
  }

  const MdnsZone& zone() const { return zone_; }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
    thread_ = {};
  }

  // IPv4 must join; IPv6 is had where it can be (an interface without IPv6 keeps answering on
  // IPv4).
  base::Status join(unsigned index) {
    for (auto& w : sockets_) {
      base::Status ok = w->socket.Join(index);
      if (!ok && w->socket.family() == AF_INET) return ok;
    }
    return {};
  }

  std::vector<unsigned> currentIndexes() {
    std::lock_guard lock(mu_);
    std::vector<unsigned> out;
    for (unsigned index : indexes_) {
      if (index != 0) out.push_back(index);
    }
    return out;
  }

  bool household(unsigned index) {
    std::lock_guard lock(mu_);
    return index != 0 && std::find(indexes_.begin(), indexes_.end(), index) != indexes_.end();
  }

  void receive(Watched& w) {
    w.wait.async_wait(asio::posix::descriptor_base::wait_read, [this, &w](auto error) {
      if (error) return;
      while (auto d = w.socket.Receive()) handle(w.socket, *d);
      receive(w);
    });
  }

  void handle(MdnsSocket& socket, const MdnsSocket::Datagram& d) {
    if (!household(d.ifindex)) return;
    auto query = ParseDnsMessage(d.bytes);
    if (!query || query->IsResponse() || query->Opcode() != 0 || query->Rcode() != 0) return;
    MdnsReply reply = zone_.Answer(*query);
    if (reply.now.empty() && reply.later.empty()) return;
    const bool legacy = d.port != kMdnsPort;
    const bool unicast = legacy || reply.unicast || !d.to_group;
    // An answer sent to the asker alone goes only to one on the link it asked on: a query from
    // elsewhere may carry a forged source, which would aim our answers at someone else.
    if (unicast && !OnLink(d.from, d.ifindex)) return;
    if (legacy) {
      send(socket, LegacyReply(*query, reply), &d.from, 0);
      return;
    }
    const auto gap = query->authorities.empty() ? kMulticastGap : kProbeGap;
    const auto asked = Clock::now();
    for (MdnsAnswer* part : {&reply.now, &reply.later}) {
      if (part->empty()) continue;
      if (unicast) {
        send(socket, MulticastReply(*part), &d.from, 0);
        continue;
      }
      // Unique answers are due at once; shared ones 20-120 ms later, so that the responders of
      // one service type spread out.
      std::uniform_int_distribution<int> delay(20, 120);
      const auto due =
          part == &reply.now ? asked : asked + std::chrono::milliseconds(delay(random_));
      multicastAt(socket, std::move(*part), d.ifindex, due, gap);
    }
  }

  void send(MdnsSocket& socket, const DnsMessage& message, const sockaddr_storage* to,
            unsigned index) {
    auto wire = EncodeDnsMessage(message);
    if (!wire) {
      failures_.SayFor("encode", "mdns: {}", wire.error().message());
      return;
    }
    base::Status sent = to != nullptr ? socket.SendTo(*wire, *to) : socket.SendGroup(*wire, index);
    if (!sent) failures_.SayFor("send", "mdns: {}", sent.error().message());
  }

  // Multicasts `answer` on the interface at `due`, or as soon after as its records' limit
  // allows; records that would wait too long are left out.
  void multicastAt(MdnsSocket& socket, MdnsAnswer answer, unsigned index, Clock::time_point due,
                   Clock::duration gap) {
    const MulticastLimit::Plan plan =
        limit_.Schedule(multicastKeys(answer.answers, index), due, gap);
    if (!plan.at) return;
    std::size_t i = 0;
    std::erase_if(answer.answers, [&](const DnsRecord&) { return !plan.keep[i++]; });
    const Clock::time_point at = *plan.at;
    if (at <= Clock::now()) {
      sendLimited(socket, std::move(answer), index, gap, at);
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, at);
    timer->async_wait(
        [this, timer, &socket, answer = std::move(answer), index, gap, at](auto error) mutable {
          if (!error) sendLimited(socket, std::move(answer), index, gap, at);
        });
  }

  // Multicasts the answers not multicast on the interface within `gap` of `at`, with their
  // additionals: another answer may have taken their turn while this one waited. The limit
  // counts from `at`, the moment the answer was due, rather than from when the loop got to it:
  // a loop running late by a few milliseconds would otherwise push each answer to a querier
  // asking once a second later than the one before, until one was left out.
  void sendLimited(MdnsSocket& socket, MdnsAnswer answer, unsigned index, Clock::duration gap,
                   Clock::time_point at) {
    std::erase_if(answer.answers, [&](const DnsRecord& r) {
      return !limit_.Allowed(multicastKey(r, index), at, gap);
    });
    if (answer.empty()) return;
    send(socket, MulticastReply(answer), nullptr, index);
    limit_.Note(multicastKeys(answer.answers, index), at);
  }

  // A zone record by its place (two PTRs of one service type are two records); a record made
  // for the answer (NSEC) by its type and name.
  std::string multicastKey(const DnsRecord& r, unsigned index) const {
    const auto& records = zone_.Records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].SameRecord(r)) return fmt::format("{}#{}", index, i);
    }
    std::string key = fmt::format("{}/{}/", index, r.type);
    for (const std::string& label : r.name.labels) {
      key += std::to_string(label.size()) + ':';
      for (char c : label) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
  }

  std::vector<std::string> multicastKeys(const std::vector<DnsRecord>& records,
                                         unsigned index) const {
    std::vector<std::string> keys;
    keys.reserve(records.size());
    for (const DnsRecord& r : records) keys.push_back(multicastKey(r, index));
    return keys;
  }

  void sendRecords(const std::vector<DnsRecord>& records, unsigned index) {
    for (auto& packet : PackRecords(records, kMdnsPacketLimit)) {
      DnsMessage message = MulticastReply({std::move(packet), {}});
      for (auto& w : sockets_) send(w->socket, message, nullptr, index);
    }
  }

  // Sends the whole zone now and `left - 1` more times a second apart, while the interface
  // keeps its index.
  void announce(unsigned index, int left) {
    if (!household(index) || left == 0) return;
    sendRecords(zone_.Records(), index);
    limit_.Note(multicastKeys(zone_.Records(), index), Clock::now());
    auto timer = std::make_shared<asio::steady_timer>(io_, kAnnounceGap);
    timer->async_wait([this, timer, index, left](auto error) {
      if (!error) announce(index, left - 1);
    });
  }

  MdnsZone zone_;
  const std::vector<std::string> names_;
  std::mutex mu_;
  std::vector<unsigned> indexes_;  // under mu_; 0 where the interface is missing
  base::Logf log_;
  base::ChangeLog failures_;
  std::mt19937 random_;
  // When each record (by interface, type and name) was last multicast; used on the loop only.
  MulticastLimit limit_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Watched>> sockets_;
  std::jthread thread_;
};

base::Result<std::unique_ptr<MdnsServer>> MdnsServer::Start(MdnsSocket v4,
                                                            std::optional<MdnsSocket> v6,
                                                            MdnsZone zone,
                                                            std::vector<std::string> ifaces,
                                                            base::Logf log) {
  auto impl = std::make_unique<Impl>(std::move(zone), std::move(ifaces), std::move(log));
  if (auto ok = impl->start(std::move(v4), std::move(v6)); !ok) return base::Fail(ok.error());
  return std::unique_ptr<MdnsServer>(new MdnsServer(std::move(impl)));
}

MdnsServer::MdnsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsServer::~MdnsServer() = default;
void MdnsServer::Close(const MdnsServer* successor) {
  impl_->close(successor != nullptr ? successor->impl_.get() : nullptr);
}
void MdnsServer::Refresh() { impl_->refresh(); }
const MdnsZone& MdnsServer::zone() const { return impl_->zone(); }

}  // namespace pelmor::reverseproxy
