/*
 * Controls a running QEMU guest by sending JSON commands to its monitor socket and reading back
 * one reply for each. Operations usually go through qmpExecute, which lets dialQMP connect, read
 * the greeting and negotiate, then runs one command and drops the connection; Accelerator and
 * AddMemory keep one connection for several commands. Within a connection, buffer_ carries bytes
 * from one readLine to the next, so replies are matched to commands by order alone. ShutdownVM
 * judges that a guest has stopped by its socket, while the Guest methods ask the unit runner.
 */
#include "agent/platform/qmp.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "agent/platform/guest.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/qemu_spec.h"
#include "base/duration.h"
#include "base/json_value.h"
#include "base/quote.h"

namespace pelmor::platform {

namespace {

// Pause between two looks in both shutdownVM and Guest::WaitStopped, so a stop or a passed
// deadline can be noticed about 200 ms late.
constexpr base::Duration kShutdownPoll = std::chrono::milliseconds(200);
// nextMemoryID searches for this prefix and AddMemory builds ids with it. If the two differed, the
// search would miss existing backends and hand out a number already in use.
constexpr std::string_view kMemPrefix = "pelmor-mem";
constexpr std::string_view kDimmPrefix = "pelmor-dimm";

}  // namespace

namespace internal {

// The context stays with the connection and goes into each read and write, so cancelling it also
// ends a command that is waiting for its reply.
qmpConn::qmpConn(base::Connection conn, base::Context ctx)
    : conn_(std::move(conn)), ctx_(std::move(ctx)) {}

qmpConn::~qmpConn() = default;

base::Status qmpConn::writeAll(std::string_view data) { return conn_.WriteAll(ctx_, data); }

base::Result<std::string> qmpConn::readLine() {
  size_t scanned = 0;  // bytes of buffer_ known to hold no line end
  while (true) {
    // The search resumes where the last one stopped. After a first chunk of 4096 bytes without a
    // line end it starts at 4096, so a long line is not scanned from its start again for each
    // chunk.
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Only the finished line leaves the buffer. One read may bring an event and the reply
      // together, and the rest must be there for the next call.
      buffer_.erase(0, nl + 1);
      // The old offset no longer fits the shortened buffer. After a blank line the loop goes round
      // again, and a stale offset could skip a line end already received.
      scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      return line;
    }
    scanned = buffer_.size();
    // Tested after the search, so finished lines do not count. A buffer of exactly 4194304 bytes
    // still gets one more read, so a line ending inside that read is returned even if it is
    // slightly over the cap.
    if (buffer_.size() > kQMPMaxLine) {
      return base::Fail(base::Errorf("line longer than {} bytes", kQMPMaxLine));
    }
    char buf[4096];
    base::Result<size_t> n = conn_.Read(ctx_, buf);
    if (!n) return base::Fail(n.error());
    // Zero bytes means the peer closed. An empty buffer means it did so between messages, anything
    // else that it broke off inside a line.
    if (*n == 0) return base::Fail(base::Error(buffer_.empty() ? "EOF" : "unexpected EOF"));
    buffer_.append(buf, *n);
  }
}

// Sends one line, then reads until a message that is not an event, and takes that as the answer.
// No id is sent, so a second command must wait until the first has returned.
base::Result<std::string> qmpConn::execute(std::string_view command, std::string_view arguments) {
  // The arguments text goes in verbatim and unchecked, while the command name is encoded as a JSON
  // string. "cont" without arguments becomes {"execute":"cont"} and a line end.
  std::string request = arguments.empty()
                            ? fmt::format("{{\"execute\":{}}}\n", base::JsonValue(command).Encode())
                            : fmt::format("{{\"arguments\":{},\"execute\":{}}}\n", arguments,
                                          base::JsonValue(command).Encode());
  if (auto s = writeAll(request); !s) {
    return base::Fail(base::Wrapf(s.error(), "platform: QMP {}: write", command));
  }
  while (true) {
    base::Result<std::string> line = readLine();
    if (!line) return base::Fail(base::Wrapf(line.error(), "platform: QMP {}: read", command));
    base::Result<base::JsonValue> message = base::ParseJson(*line);
    if (!message || !message->is_object()) {
      return base::Fail(
          base::Errorf("platform: QMP {}: read: invalid JSON {}", command, base::Quote(*line)));
    }
    // QEMU may send events at any moment, also between a command and its reply. Only a non-empty
    // string under "event" marks one; anything else goes on to the checks below.
    if (const base::JsonValue* event = message->Find("event");
        event != nullptr && !event->AsString().value_or("").empty()) {
      continue;
    }
    // Looked at before "return", so a message with an error object fails whatever else it holds. A
    // missing class or description becomes empty text and does not hide the failure.
    if (const base::JsonValue* error = message->Find("error");
        error != nullptr && error->is_object()) {
      auto text_of = [error](std::string_view key) {
        const base::JsonValue* v = error->Find(key);
        return std::string(v != nullptr ? v->AsString().value_or("") : "");
      };
      std::string cls = text_of("class");
      std::string desc = text_of("desc");
      std::string text = fmt::format("platform: QMP {}: {}: {}", command, cls, desc);
      // The sentinel is wrapped so that a caller can test for this case with Is instead of
      // comparing text; Accelerator chooses its fallback that way.
      if (cls == "CommandNotFound") {
        return base::Fail(base::Error::Wrapping(text, {base::Error(kErrCommandNotFound)}));
      }
      return base::Fail(base::Error(text));
    }
    // Encoding the parsed value again puts its members in ascending order, so the text can differ
    // from what QEMU sent. A command without a result gives "{}".
    if (const base::JsonValue* ret = message->Find("return")) return ret->Encode();
    return base::Fail(base::Errorf("platform: QMP {}: unrecognised reply", command));
  }
}

// Leaves the connection ready for commands. The greeting has to be read first, or execute would
// take it for the reply to qmp_capabilities, and QEMU accepts no ordinary command until that one
// has succeeded.
base::Result<std::unique_ptr<qmpConn>> dialQMP(const base::Context& ctx, const std::string& path) {
  if (path.empty())
    return base::Fail(base::Error("platform: no QMP socket configured for this guest"));
  // One point in time for connecting, greeting and negotiation together: a dial that took 4 of the
  // 10 seconds leaves 6 for the rest.
  base::SteadyTime setup = std::chrono::steady_clock::now() + kQMPTimeout;
  base::Result<base::Connection> dialled = base::DialUnix(ctx, path, setup);
  if (!dialled) return base::Fail(base::Wrapf(dialled.error(), "platform: dial QMP {}", path));
  dialled->SetDeadline(setup);
  // The constructor is private and dialQMP is a friend, which std::make_unique is not, hence the
  // plain new. From here on an early return closes the connection.
  std::unique_ptr<qmpConn> conn(new qmpConn(std::move(*dialled), ctx));
  base::Result<std::string> greeting = conn->readLine();
  if (!greeting) return base::Fail(base::Wrapf(greeting.error(), "platform: QMP greeting"));
  base::Result<base::JsonValue> message = base::ParseJson(*greeting);
  if (!message || !message->is_object()) {
    return base::Fail(
        base::Errorf("platform: QMP greeting: invalid JSON {}", base::Quote(*greeting)));
  }
  // Only the presence of the member counts; the version and capabilities inside it are not read.
  if (message->Find("QMP") == nullptr) {
    return base::Fail(base::Error("platform: QMP: first message was not a greeting"));
  }
  if (auto r = conn->execute("qmp_capabilities"); !r) return base::Fail(r.error());
  // The commands after the set-up may run until the caller's own deadline, however far.
  conn->conn_.SetDeadline(ctx.Deadline() ? base::SteadyTime::max()
                                         : std::chrono::steady_clock::now() + kQMPTimeout);
  return conn;
}

base::Result<std::string> qmpExecute(const base::Context& ctx, const std::string& path,
                                     std::string_view command, std::string_view arguments) {
  auto conn = dialQMP(ctx, path);
  if (!conn) return base::Fail(conn.error());
  return (*conn)->execute(command, arguments);
}

// Only connects and hangs up again; no greeting is read. A QEMU that accepts but does not answer
// therefore still counts as reachable.
bool qmpReachable(const base::Context& ctx, const std::string& path) {
  if (path.empty()) return false;
  return base::DialUnix(ctx, path, std::chrono::steady_clock::now() + kQMPTimeout).has_value();
}

// Collects the string ids of the reply, then counts up from 0 to the first free one: with
// pelmor-mem0 and pelmor-mem2 present it returns 1. Entries without a string id are passed over,
// but an entry that is not an object fails the call.
base::Result<int> nextMemoryID(std::string_view reply) {
  base::Result<base::JsonValue> list = base::ParseJson(reply);
  if (!list || !list->is_array()) {
    return base::Fail(base::Errorf("platform: query-memdev: cannot read {}", base::Quote(reply)));
  }
  std::set<std::string> taken;
  for (const base::JsonValue& item : list->items()) {
    if (!item.is_object()) {
      return base::Fail(base::Errorf("platform: query-memdev: cannot read {}", base::Quote(reply)));
    }
    if (const base::JsonValue* id = item.Find("id"); id != nullptr && id->AsString()) {
      taken.insert(std::string(*id->AsString()));
    }
  }
  for (int n = 0;; ++n) {
    if (!taken.contains(fmt::format("{}{}", kMemPrefix, n))) return n;
  }
}

base::Status shutdownVM(const base::Context& ctx, const std::string& qmp_sock, base::Duration grace,
                        base::Duration again) {
  if (!qmpReachable(ctx, qmp_sock)) return {};
  if (auto r = qmpExecute(ctx, qmp_sock, "system_powerdown"); !r) {
    // QEMU may exit before its reply arrives, which makes the press look failed. The error
    // therefore counts only if the socket still accepts connections.
    if (qmpReachable(ctx, qmp_sock)) return base::Fail(r.error());
    return {};
  }
  const base::SteadyTime start = std::chrono::steady_clock::now();
  const base::SteadyTime deadline = start + grace;
  base::SteadyTime next_press = start + again;
  // The socket is tried before the clock is read, so a guest that went away during the last pause
  // succeeds even if the grace has just run out.
  while (qmpReachable(ctx, qmp_sock)) {
    const base::SteadyTime now = std::chrono::steady_clock::now();
    if (now > deadline) {
      return base::Fail(
          base::Errorf("platform: guest at {} still running {} after the power button", qmp_sock,
                       base::FormatDuration(grace)));
    }
    if (now >= next_press) {
      // A press that a guest already shutting down hears again changes nothing; one that
      // failed is tried at the next turn, the first having reached QEMU.
      (void)qmpExecute(ctx, qmp_sock, "system_powerdown");
      // Counted from this turn and not from the planned time, so a delayed turn does not lead to
      // several presses in a row. With an interval of 300 ms and looks every 200 ms, presses fall
      // at about 0, 400 and 800 ms.
      next_press = now + again;
    }
    if (!ctx.WaitFor(kShutdownPoll)) return base::Fail(ctx.Err().error());
  }
  return {};
}

}  // namespace internal

// Fixes the interval between presses; the internal function takes it as a parameter, which lets a
// test use a shorter one.
base::Status ShutdownVM(const base::Context& ctx, const std::string& qmp_sock,
                        base::Duration grace) {
  return internal::shutdownVM(ctx, qmp_sock, grace, internal::kPowerButtonAgain);
}

// Purely a path computation, nothing is looked up on disk. A bare file name or an empty path gives
// just "console.sock", relative to the working folder.
std::string DebugConsolePath(std::string_view qmp_sock) {
  return (std::filesystem::path(qmp_sock).parent_path() / "console.sock").string();
}

base::Status DebugArm(const base::Context& ctx, const std::string& qmp_sock,
                      const std::string& console_sock) {
  using base::JsonValue;
  // chardev-change swaps the backend of a character device QEMU already has, so the id must name
  // an existing one. "server" makes QEMU listen, and "wait" false keeps it from blocking until a
  // client connects. Encode sorts the members, so their order here is free.
  JsonValue args = JsonValue::Object(
      {{"id", "serial1"},
       {"backend",
        JsonValue::Object(
            {{"type", "socket"},
             {"data", JsonValue::Object(
                          {{"addr", JsonValue::Object(
                                        {{"type", "unix"},
                                         {"data", JsonValue::Object({{"path", console_sock}})}})},
                           {"server", true},
                           {"wait", false}})}})}});
  if (auto r = internal::qmpExecute(ctx, qmp_sock, "chardev-change", args.Encode()); !r) {
    return base::Fail(base::Wrapf(r.error(), "platform: arm debug console"));
  }
  return {};
}

base::Status DebugDisarm(const base::Context& ctx, const std::string& qmp_sock) {
  using base::JsonValue;
  // The null backend has no settings, but its "data" member is still sent, as an empty object.
  JsonValue args = JsonValue::Object(
      {{"id", "serial1"},
       {"backend", JsonValue::Object({{"type", "null"}, {"data", JsonValue::Object()}})}});
  if (auto r = internal::qmpExecute(ctx, qmp_sock, "chardev-change", args.Encode()); !r) {
    return base::Fail(base::Wrapf(r.error(), "platform: disarm debug console"));
  }
  return {};
}

// Presses the button once and then watches the unit, whereas ShutdownVM presses repeatedly and
// watches the socket. A guest without a unit counts as stopped, and nothing is sent.
base::Status Guest::Shutdown(const base::Context& ctx, base::Duration grace) const {
  if (unit_.empty()) return {};
  if (auto r = internal::qmpExecute(ctx, qmp_sock_, "system_powerdown"); !r) {
    return base::Fail(r.error());
  }
  return WaitStopped(ctx, grace);
}

base::Status Guest::WaitStopped(const base::Context& ctx, base::Duration grace) const {
  if (unit_.empty() || units_ == nullptr) return {};
  base::SteadyTime deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    // Comes before the deadline test, so the unit is looked at at least once even with a grace of
    // zero.
    if (internal::unitStopped(*units_, unit_)) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      // Asked only for the error text. If the query fails too, the message shows an empty quoted
      // state instead of losing the timeout error.
      base::Result<std::string> state = units_->UnitShow(unit_, "ActiveState");
      return base::Fail(base::Errorf(
          "platform: guest {} still running {} after being asked to stop (unit is {})", unit_,
          base::FormatDuration(grace), base::Quote(state ? *state : std::string())));
    }
    if (!ctx.WaitFor(kShutdownPoll)) return base::Fail(ctx.Err().error());
  }
}

// Asks the newer command first and falls back only when QEMU does not know it; other errors are
// returned as they are. Both attempts use the same connection.
base::Result<std::string> Guest::Accelerator(const base::Context& ctx) const {
  auto conn = internal::dialQMP(ctx, qmp_sock_);
  if (!conn) return base::Fail(conn.error());
  base::Result<std::string> reply = (*conn)->execute("query-accelerators");
  std::string name;
  if (reply) {
    base::Result<base::JsonValue> v = base::ParseJson(*reply);
    const base::JsonValue* enabled = v ? v->Find("enabled") : nullptr;
    // A value of the wrong type fails here. A missing "enabled" passes with an empty name and is
    // caught by the check at the end.
    if (!v || !v->is_object() || (enabled != nullptr && !enabled->AsString())) {
      return base::Fail(
          base::Errorf("platform: query-accelerators: cannot read {}", base::Quote(*reply)));
    }
    if (enabled != nullptr) name = *enabled->AsString();
  } else if (reply.error().Is(internal::kErrCommandNotFound)) {
    // QEMU 7.2 has no query-accelerators; query-kvm tells KVM from everything else.
    base::Result<std::string> kvm = (*conn)->execute("query-kvm");
    if (!kvm) return base::Fail(kvm.error());
    base::Result<base::JsonValue> v = base::ParseJson(*kvm);
    const base::JsonValue* enabled = v ? v->Find("enabled") : nullptr;
    if (enabled == nullptr || !enabled->AsBool()) {
      return base::Fail(base::Errorf("platform: query-kvm: cannot read {}", base::Quote(*kvm)));
    }
    // Only "enabled" decides: a reply with enabled false and present true gives "tcg".
    name = *enabled->AsBool() ? "kvm" : "tcg";
  } else {
    return base::Fail(reply.error());
  }
  if (name.empty())
    return base::Fail(base::Error("platform: query-accelerators named no accelerator"));
  return name;
}

namespace {

// Shared by both link setters. The name must be one QEMU knows, and the empty socket is caught
// first to give a message about the link.
base::Status setLink(const base::Context& ctx, const std::string& qmp_sock, std::string_view netdev,
                     bool up) {
  if (qmp_sock.empty())
    return base::Fail(base::Error("platform: no guest monitor to set the link on"));
  base::JsonValue args = base::JsonValue::Object({{"name", netdev}, {"up", up}});
  if (auto r = internal::qmpExecute(ctx, qmp_sock, "set_link", args.Encode()); !r) {
    return base::Fail(r.error());
  }
  return {};
}

}  // namespace

base::Status Guest::SetSystemLink(const base::Context& ctx, bool up) const {
  return setLink(ctx, qmp_sock_, "net1", up);
}

base::Status Guest::SetServiceLink(const base::Context& ctx, bool up) const {
  return setLink(ctx, qmp_sock_, "net2", up);
}

base::Status Guest::AnnounceSelf(const base::Context& ctx) const {
  if (qmp_sock_.empty())
    return base::Fail(base::Error("platform: no guest monitor to announce through"));
  // Times are in milliseconds. Five announcements go out with growing gaps of 50, 150, 250 and
  // 350, so the upper limit of 550 is not reached.
  base::JsonValue args =
      base::JsonValue::Object({{"initial", 50}, {"max", 550}, {"rounds", 5}, {"step", 100}});
  if (auto r = internal::qmpExecute(ctx, qmp_sock_, "announce-self", args.Encode()); !r) {
    return base::Fail(r.error());
  }
  return {};
}

// Adds one step of memory in two parts, a backend and a DIMM that uses it, over one connection.
// The backend must exist before device_add can refer to it.
base::Status Guest::AddMemory(const base::Context& ctx) const {
  auto conn = internal::dialQMP(ctx, qmp_sock_);
  if (!conn) return base::Fail(conn.error());
  base::Result<std::string> memdev = (*conn)->execute("query-memdev");
  if (!memdev) return base::Fail(memdev.error());
  base::Result<int> n = internal::nextMemoryID(*memdev);
  if (!n) return base::Fail(n.error());
  // The number is free among the backends, and the DIMM below reuses it, so pelmor-dimm2 always
  // sits on pelmor-mem2.
  std::string backend = fmt::format("{}{}", kMemPrefix, *n);
  using base::JsonValue;
  JsonValue object = JsonValue::Object(
      {{"qom-type", "memory-backend-ram"}, {"id", backend}, {"size", kMemoryStepMB * 1024 * 1024}});
  if (auto r = (*conn)->execute("object-add", object.Encode()); !r) {
    return base::Fail(base::Wrapf(r.error(), "platform: add memory"));
  }
  JsonValue device = JsonValue::Object(
      {{"driver", "pc-dimm"}, {"id", fmt::format("{}{}", kDimmPrefix, *n)}, {"memdev", backend}});
  // Without the removal a failed attempt would leave its backend behind and use up a number. The
  // caller gets the error of device_add, whatever the removal returns.
  if (auto r = (*conn)->execute("device_add", device.Encode()); !r) {
    // No orphan backend: it goes again, best effort.
    (void)(*conn)->execute("object-del", JsonValue::Object({{"id", backend}}).Encode());
    return base::Fail(base::Wrapf(r.error(), "platform: add memory"));
  }
  return {};
}

// Adds the memory present at start to the memory plugged in later, both in bytes, and shifts by 20
// bits to get MB: 2147483648 + 1073741824 gives 3072.
base::Result<int64_t> Guest::MemoryMB(const base::Context& ctx) const {
  base::Result<std::string> reply =
      internal::qmpExecute(ctx, qmp_sock_, "query-memory-size-summary");
  if (!reply) return base::Fail(reply.error());
  base::Result<base::JsonValue> v = base::ParseJson(*reply);
  int64_t base_memory = 0, plugged = 0;
  bool ok = v && v->is_object();
  if (ok) {
    auto read = [&](const char* key, int64_t& out) {
      const base::JsonValue* n = v->Find(key);
      // A missing member keeps its zero. That is fine for plugged memory, but a missing
      // base-memory then fails the zero check below, like an explicit 0.
      if (n == nullptr) return true;
      if (!n->AsInt64()) return false;
      out = *n->AsInt64();
      return true;
    };
    ok = read("base-memory", base_memory) && read("plugged-memory", plugged);
  }
  if (!ok || base_memory == 0) {
    return base::Fail(base::Errorf("platform: query-memory-size-summary: {}", base::Quote(*reply)));
  }
  return (base_memory + plugged) >> 20;
}

// The size is the new total in bytes, not an increment.
base::Status Guest::ResizeStateDisk(const base::Context& ctx, int64_t size) const {
  base::JsonValue args = base::JsonValue::Object({{"device", "pelmor-state"}, {"size", size}});
  if (auto r = internal::qmpExecute(ctx, qmp_sock_, "block_resize", args.Encode()); !r) {
    return base::Fail(base::Wrapf(r.error(), "platform: resize the state disk to {} bytes", size));
  }
  return {};
}

}  // namespace pelmor::platform
