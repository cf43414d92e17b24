/*
 * Copies frames between two Unix sockets and notes when requests pass and when their answers
 * return. One task waits for the guest's socket and then accepts; each connection gets a relay
 * task that dials the guest and runs one pump per direction. The pumps meet in pending_, where the
 * request side files an entry that the response side turns into an answered call, both under mu_.
 * TimePerVerb later sums a copy of those calls.
 */
#include "testing/guestagent/channel_tap.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/guestfirmware/fd_stream.h"
#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"
#include "agent/guestfirmware/unix_dial.h"
#include "base/json.h"

namespace pelmor::testing {

namespace {

int64_t Millis(base::Duration d) {
  // The cast drops fractions: 1.9 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

ChannelTap::ChannelTap(std::string host_path, base::Duration within)
    : host_path_(std::move(host_path)), within_(within) {
  tasks_.Go([this] { Listen(); });
}

ChannelTap::~ChannelTap() {
  // The signal reaches tasks that are waiting or about to start, and closing the streams ends open
  // connections. The lock is released before tasks_ joins, since the tasks may need mu_ to finish.
  stop_.second();
  std::lock_guard lock(mu_);
  listener_.Close();
  for (const auto& stream : streams_) stream->Close();
}

base::Result<std::string> ChannelTap::WrapQemu(const std::string& qemu, const std::string& folder,
                                               const std::string& host_path) {
  // Both words are put between single quotes in the script, where a quote would end the quoting.
  for (const std::string& word : {qemu, host_path}) {
    if (word.find('\'') != std::string::npos) {
      return base::Fail(base::Errorf("{} holds a quote", word));
    }
  }
  // The script's loop takes each word off the front and appends it at the back, so the order
  // survives. With the host path /r/c, "socket,path=/r/c,server=on" becomes
  // "socket,path=/r/c.guest,server=on".
  const std::string wrapper = folder + "/qemu-tapped";
  // Only the control socket's character device changes; queries and other words pass as given.
  std::ofstream(wrapper) << fmt::format(
      "#!/bin/sh\n"
      "p='{0}'\n"
      "for a; do\n"
      "  shift\n"
      "  case \"$a\" in *,path=\"$p\",*) a=\"${{a%%,path=*}},path=$p.guest,${{a#*,path=*,}}\" ;; "
      "esac\n"
      "  set -- \"$@\" \"$a\"\n"
      "done\n"
      "exec '{1}' \"$@\"\n",
      host_path, qemu);
  std::error_code ec;
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all, ec);
  if (ec) return base::Fail(base::Errorf("chmod {}: {}", wrapper, ec.message()));
  return wrapper;
}

std::vector<TappedCall> ChannelTap::Answered() {
  std::lock_guard lock(mu_);
  return answered_;
}

void ChannelTap::Listen() {
  const auto deadline = std::chrono::steady_clock::now() + within_;
  struct stat st {};
  while (::stat(GuestPath(host_path_).c_str(), &st) != 0) {
    // Giving up is silent: nothing listens at host_path_, so the host's dials fail.
    if (std::chrono::steady_clock::now() > deadline) return;
    if (!stop_.first.WaitFor(std::chrono::milliseconds(20))) return;  // ended
  }
  base::Result<base::Listener> listener = base::Listener::ListenUnix(host_path_);
  if (!listener) return;
  {
    std::lock_guard lock(mu_);
    listener_ = std::move(*listener);
  }
  for (;;) {
    base::Result<base::Connection> conn = listener_.Accept(stop_.first);
    if (!conn) return;
    tasks_.Go([this, host = std::make_shared<guestfirmware::FdStream>(std::move(*conn))] {
      Relay(host);
    });
  }
}

void ChannelTap::Relay(std::shared_ptr<guestfirmware::Stream> host) {
  auto dialled = guestfirmware::DialUnix(stop_.first, GuestPath(host_path_));
  if (!dialled) {
    host->Close();
    return;
  }
  std::shared_ptr<guestfirmware::Stream> guest = std::move(*dialled);
  uint64_t connection = 0;
  {
    std::lock_guard lock(mu_);
    // Two connections may use the same request id, so this number keeps their pending entries
    // apart.
    connection = ++connections_;
    streams_.push_back(host);
    streams_.push_back(guest);
  }
  base::TaskGroup pumps;
  // The second task borrows these locals by reference, so Wait has to come before the return.
  pumps.Go([&] { Pump(*guest, *host, connection, false); });
  Pump(*host, *guest, connection, true);
  pumps.Wait();
}

// Copies frames until either side ends, then ends both, as the channel itself would end.
void ChannelTap::Pump(guestfirmware::Stream& from, guestfirmware::Stream& to, uint64_t connection,
                      bool requests) {
  for (;;) {
    base::Result<std::string> body = guestfirmware::ReadFrame(stop_.first, from);
    if (!body) break;
    const auto now = std::chrono::steady_clock::now();
    if (requests) {
      auto request = base::DecodeJson<guestfirmware::Request>(*body);
      if (request && request->verb != guestfirmware::kCancelVerb) {
        std::lock_guard lock(mu_);
        // Filed before the frame is forwarded, or a quick answer could find no entry.
        pending_[{connection, request->id}] = {request->verb, now};
      }
    } else if (auto response = base::DecodeJson<guestfirmware::Response>(*body)) {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find({connection, response->id}); it != pending_.end()) {
        answered_.push_back(
            {it->second.first, it->second.second, now - it->second.second, response->error});
        pending_.erase(it);
      }
    }
    // The received text is forwarded, not a re-encoded copy, so a body that fails to decode still
    // passes.
    if (!guestfirmware::WriteFrame(stop_.first, to, *body)) break;
  }
  // Closing both also ends the opposite pump, which lets Relay finish its Wait.
  from.Close();
  to.Close();
}

std::vector<std::string> TimePerVerb(const std::vector<TappedCall>& calls,
                                     std::chrono::steady_clock::time_point from) {
  struct Sum {
    std::chrono::steady_clock::time_point first;
    int n = 0;
    base::Duration total{}, longest{};
  };
  std::map<std::string, Sum> sums;
  for (const TappedCall& call : calls) {
    if (call.sent < from) continue;
    auto [it, fresh] = sums.try_emplace(call.verb, Sum{.first = call.sent});
    Sum& sum = it->second;
    // Calls arrive in the order of their answers, so a later element may have been sent earlier.
    if (call.sent < sum.first) sum.first = call.sent;
    ++sum.n;
    sum.total += call.took;
    sum.longest = std::max(sum.longest, call.took);
  }
  std::vector<std::pair<std::string, Sum>> ordered(sums.begin(), sums.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
  std::vector<std::string> lines;
  for (const auto& [verb, sum] : ordered) {
    // Two calls of 300 and 100 ms give "×2 400 ms (300 ms)".
    lines.push_back(fmt::format("{} \u00d7{} {} ms ({} ms)", verb, sum.n, Millis(sum.total),
                                Millis(sum.longest)));
  }
  return lines;
}

}  // namespace pelmor::testing
