/*
 * Tries a QEMU build in steps of rising cost and returns the first failure. Short runs ask for the
 * version, the device models and the machine types; then a scratch machine is started on a thread
 * of its own while the caller's thread polls its QMP socket until query-status reports it running.
 * One deadline covers all the steps. Guard objects clean up on return, and their declaration order
 * matters: the machine is killed and its thread joined before the scratch folder is removed.
 */
#include "agent/platform/smoke.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/platform/qemu_spec.h"
#include "agent/platform/qmp.h"
#include "base/duration.h"
#include "base/input_file.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::platform {

namespace internal {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDevices[] = {"virtio-blk-pci", "virtio-net-pci", "virtio-serial-pci",
                                         "virtserialport"};
constexpr base::Duration kWatch = std::chrono::milliseconds(50);

// The command of one QEMU run: through the tree's own loader when it ships one.
std::vector<std::string> smokeCommand(const std::string& tree, const std::string& emulator,
                                      const std::vector<std::string>& args) {
  std::string lib = (fs::path(tree) / "lib").string();
  std::vector<std::string> loaders;
  std::error_code ec;
  // A missing lib folder sets ec and yields no entries, so such a tree runs its emulator directly.
  for (const auto& entry : fs::directory_iterator(lib, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("ld-linux") && name.find(".so") != std::string::npos) {
      loaders.push_back(entry.path().string());
    }
  }
  std::vector<std::string> argv;
  if (!loaders.empty()) {
    std::sort(loaders.begin(), loaders.end());
    argv = {loaders.front(), "--library-path", lib, emulator};
  } else {
    argv = {emulator};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A help query: combined output, or the error "%w: <first line>".
base::Result<std::string> smokeRun(const base::Context& ctx, const std::string& tree,
                                   const std::string& emulator, std::vector<std::string> args) {
  base::RunResult r = base::Run(ctx, smokeCommand(tree, emulator, args));
  if (!r.ok()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("{}: {}", r.status.error().message(), firstLine(r.output)),
        {r.status.error()}));
  }
  return r.output;
}

}  // namespace

std::string smokeBinary(const std::string& tree) {
  return (fs::path(tree) / "qemu-system-x86_64.exe").string();
}

std::string firstLine(std::string_view text) {
  // Trimming first keeps leading blank lines from being taken as the first line: "  \nqemu:
  // a\nb\n" gives "qemu: a". Without a newline find returns npos and substr keeps the whole text.
  std::string_view t = base::TrimSpace(text);
  // Trimmed again: a Windows program ends its lines with a carriage return before the newline.
  return std::string(base::TrimSpace(t.substr(0, t.find('\n'))));
}

base::Status smokeTest(const base::Context& parent, const std::string& tree,
                       const std::string& accel, const std::string& cpu, const base::Logf& logf,
                       base::Duration bound) {
  // The three queries spend from the same bound as the machine: if they take 5 of 20 seconds, it
  // has 15 left to reach running.
  auto [ctx, cancel] = base::WithTimeout(parent, bound);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  std::string emulator = smokeBinary(tree);

  base::RunResult version = base::Run(ctx, smokeCommand(tree, emulator, {"-version"}));
  if (!version.ok()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("qemu smoke test: -version: {}: {}", version.status.error().message(),
                    firstLine(version.output)),
        {version.status.error()}));
  }
  if (version.output.find("QEMU emulator") == std::string::npos) {
    return base::Fail(base::Errorf("qemu smoke test: -version printed {}",
                                   base::Quote(firstLine(version.output))));
  }
  logf("qemu smoke test: {}", firstLine(version.output));

  base::Result<std::string> devices = smokeRun(ctx, tree, emulator, {"-device", "help"});
  if (!devices) return base::Fail(base::Wrapf(devices.error(), "qemu smoke test: -device help"));
  for (std::string_view model : kDevices) {
    // The closing quote makes this a whole-name match, so a longer name that merely begins with
    // the model does not count.
    if (devices->find(fmt::format("name \"{}\"", model)) == std::string::npos) {
      return base::Fail(base::Errorf("qemu smoke test: this qemu has no {} device model", model));
    }
  }
  base::Result<std::string> machines = smokeRun(ctx, tree, emulator, {"-M", "help"});
  if (!machines) return base::Fail(base::Wrapf(machines.error(), "qemu smoke test: -M help"));
  // The added newline lets a match fall on the very first line, and the space after pc rules out
  // versioned names: "pc   Standard PC" counts, "pc-q35-7.2  Q35" does not.
  if (("\n" + *machines).find("\npc ") == std::string::npos) {
    return base::Fail(base::Error("qemu smoke test: this qemu has no `pc` machine type"));
  }

  base::Result<std::string> folder = makeScratchFolder();
  if (!folder) return base::Fail(base::Wrapf(folder.error(), "qemu smoke test: scratch dir"));
  struct RemoveAll {
    std::string dir;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } scratch{*folder};
  std::string disk = (fs::path(scratch.dir) / "scratch.img").string();
  std::string qmp = (fs::path(scratch.dir) / "qmp.sock").string();
  if (base::Status made = makeScratchDisk(disk, kScratchDiskBytes); !made) {
    return base::Fail(base::Wrapf(made.error(), "qemu smoke test: scratch disk"));
  }

  std::vector<std::string> args{"-machine", "accel=" + accel};
  if (!cpu.empty()) args.insert(args.end(), {"-cpu", cpu});
  // The hub port gives the network card a backend without touching a host interface, -L takes
  // firmware from the tree under test, and wait=off lets the machine start before a QMP client
  // connects.
  args.insert(args.end(), {"-m",
                           "128",
                           "-smp",
                           "1",
                           "-no-reboot",
                           "-display",
                           "none",
                           "-serial",
                           "none",
                           "-monitor",
                           "none",
                           "-L",
                           (fs::path(tree) / "share" / "qemu").string(),
                           "-drive",
                           "file=" + optionValue(disk) + ",format=raw,if=virtio",
                           "-netdev",
                           "hubport,id=smoke0,hubid=0",
                           "-device",
                           "virtio-net-pci,netdev=smoke0",
                           "-device",
                           "virtio-serial-pci",
                           "-qmp",
                           "unix:" + optionValue(qmp) + ",server=on,wait=off"});

  // The machine runs in a task of its own until it exits or its context ends (which kills it).
  auto [machine_ctx, kill_machine] = base::WithCancel(ctx);
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  // Hands the run's result from the thread to the loop. A future gives its value once, so each
  // branch that calls get returns right after.
  std::promise<base::RunResult> exited;
  std::future<base::RunResult> exit_result = exited.get_future();
  // The argument list is built here, before the thread starts. Only exited is used by reference,
  // so the thread must be joined before the promise goes away.
  std::jthread machine(
      [&, argv = smokeCommand(tree, emulator, args), options, machine_ctx = machine_ctx]() mutable {
        exited.set_value(base::Run(machine_ctx, std::move(argv), std::move(options)));
      });
  struct Reap {
    base::CancelFunc kill;
    std::jthread& task;
    ~Reap() {
      kill();
      if (task.joinable()) task.join();
    }
  } reap{kill_machine, machine};

  while (true) {
    // WaitFor returns false once the context has ended. get then waits for the killed process, so
    // its error output is complete.
    if (!ctx.WaitFor(kWatch)) {
      kill_machine();
      base::RunResult r = exit_result.get();
      return base::Fail(
          base::Errorf("qemu smoke test: scratch machine did not reach running within {}: {}",
                       base::FormatDuration(bound), firstLine(r.error_output)));
    }
    if (exit_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      base::RunResult r = exit_result.get();
      // An exit with status 0 is a failure too, as the machine was not seen running.
      std::string how = r.ok() ? std::string("<nil>") : r.status.error().message();
      return base::Fail(
          base::Errorf("qemu smoke test: scratch machine exited before it ran ({}): {}", how,
                       firstLine(r.error_output)));
    }
    // Until QEMU has made the socket and answers on it, the loop goes round again; the deadline or
    // the machine's exit ends it.
    if (!base::Lstat(qmp)) continue;
    base::Result<std::string> reply = qmpExecute(ctx, qmp, "query-status");
    if (!reply) continue;
    base::Result<base::JsonValue> v = base::ParseJson(*reply);
    const base::JsonValue* status_value = v ? v->Find("status") : nullptr;
    const base::JsonValue* running = v ? v->Find("running") : nullptr;
    // AsBool is tested here for being present, not for being true: a reply with running false is
    // well formed and goes on to the status check. A malformed one fails at once, without a retry.
    if (status_value == nullptr || !status_value->AsString() || running == nullptr ||
        !running->AsBool()) {
      return base::Fail(base::Errorf("qemu smoke test: query-status returned {}", *reply));
    }
    if (*running->AsBool()) {
      logf("qemu smoke test: scratch machine running (accel={} cpu={}); killing it",
           base::Quote(accel), base::Quote(cpu));
      return {};
    }
    // Other states, such as prelaunch, may still turn into running and are asked about again after
    // kWatch.
    std::string status(*status_value->AsString());
    if (status == "io-error" || status == "shutdown" || status == "guest-panicked" ||
        status == "internal-error") {
      // QEMU may stay alive in these states, so get would block until the deadline without this
      // kill.
      kill_machine();
      base::RunResult r = exit_result.get();
      return base::Fail(base::Errorf("qemu smoke test: scratch machine is {}: {}", status,
                                     firstLine(r.error_output)));
    }
  }
}

}  // namespace internal

base::Status SmokeTest(const base::Context& ctx, const std::string& tree, const std::string& accel,
                       const std::string& cpu, const base::Logf& logf) {
  return internal::smokeTest(ctx, tree, accel, cpu, logf, internal::kSmokeTimeout);
}

}  // namespace pelmor::platform
