/*
 * Starts Linux programs from a Windows test under Wine, and builds an X server, a virtual desktop,
 * a window search and screenshots on top of that. Everything goes through HostRunner::Run, which
 * starts the host's shell by way of drive Z: and polls for an output file. OnHost adds the display
 * and a one-minute bound, and the rest call OnHost. That bound limits the wait, not the program,
 * which is why Xvfb is started under its own timeout command.
 */
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>

#include "base/read_file.h"
#include "base/strings.h"
#include "base/win32.h"
#include "base/windows_command_line.h"
#include "testing/x_desktop.h"

namespace pelmor::testing {

using namespace std::chrono_literals;

base::RunResult HostRunner::Run(const base::Context& ctx, std::vector<std::string> argv,
                                base::RunOptions options) {
  static std::mutex environment;
  static std::atomic<int> serial{0};
  base::RunResult result;
  const std::string out =
      fmt::format("/tmp/pelmor-desktop-{}-{}.out", ::GetCurrentProcessId(), serial++);
  // The shell takes `out` as $0 and the words of argv as "$@". The semicolon makes the rename
  // happen even when the program fails, so the poll below still sees an end. Standard error lands
  // in the same file as standard output.
  std::vector<std::string> shell = {"Z:\\bin\\sh", "-c",
                                    "\"$@\" >\"$0.part\" 2>&1; mv \"$0.part\" \"$0\"", out};
  shell.insert(shell.end(), argv.begin(), argv.end());
  // CreateProcessW may write into its command line, so it needs a mutable buffer of our own.
  std::wstring command = base::win32::Wide(base::WindowsCommandLine(shell));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  BOOL started;
  {
    // The environment belongs to the whole process. Without the lock, two runs at once could start
    // a program with the other's DISPLAY.
    std::lock_guard lock(environment);
    for (const auto& [key, value] : options.env) {
      ::SetEnvironmentVariableW(base::win32::Wide(key).c_str(), base::win32::Wide(value).c_str());
    }
    started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process);
    for (const auto& [key, value] : options.env) {
      ::SetEnvironmentVariableW(base::win32::Wide(key).c_str(), nullptr);
    }
  }
  if (!started) {
    result.status = base::Fail(base::win32::LastError("fork/exec", argv[0]));
    return result;
  }
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  while (!std::filesystem::exists("Z:" + out)) {
    // Giving up here stops only the waiting: the program runs on and may still create its output
    // file later.
    if (!ctx.WaitFor(50ms)) {
      result.status = base::Fail(ctx.Err().error());
      return result;
    }
  }
  result.output = base::ReadFile("Z:" + out).value_or("");
  std::filesystem::remove("Z:" + out);
  result.exit = base::ExitInfo::Exited(0);
  return result;
}

std::string OnHost(std::vector<std::string> argv, const std::string& display,
                   const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::minutes(1));
  HostRunner runner;
  base::RunOptions options;
  options.env = {{"DISPLAY", display}};
  base::RunResult result = runner.Run(bounded, std::move(argv), std::move(options));
  cancel();
  return result.output;
}

bool HaveXPrograms() {
  for (const char* program : {"Xvfb", "xdotool", "xwd", "wine"}) {
    if (!std::filesystem::exists(std::string("Z:\\usr\\bin\\") + program)) return false;
  }
  return true;
}

XServer::XServer() {
  // Process ids are no help: each Wine prefix's server numbers its processes from the same
  // small values, and tests of several prefixes run at once.
  for (int n = 300 + static_cast<int>(std::random_device()() % 600);; ++n) {
    // The search starts between 300 and 899 and moves up past displays in use: if 412 has a lock
    // file, 413 is tried next.
    if (!std::filesystem::exists("Z:\\tmp\\.X" + std::to_string(n) + "-lock")) {
      display_ = ":" + std::to_string(n);
      break;
    }
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = cancel;
  server_ = std::jthread([this, ctx = ctx] {
    (void)OnHost({"/usr/bin/timeout", "120", "/usr/bin/Xvfb", display_, "-screen", "0",
                  "1024x768x24", "-nolisten", "tcp"},
                 display_, ctx);
  });
}

XServer::~XServer() {
  // Retries because the server may still be starting and have no lock file yet. For display ":412"
  // the file is .X412-lock, and its process id is padded with spaces, hence the trim. Killing Xvfb
  // ends the timeout command and then the shell, so the background OnHost call returns.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    base::Result<std::string> lock =
        base::ReadFile("Z:\\tmp\\.X" + display_.substr(1) + "-lock", 64);
    if (!lock) continue;
    (void)OnHost({"/usr/bin/kill", std::string(base::TrimSpace(*lock))}, display_);
    return;
  }
  // No lock file appeared, so the waiting call is cancelled instead; server_ is joined right after
  // this body and would otherwise hold the destructor up.
  stop_();
}

bool XServer::Up() const {
  return !OnHost({"/usr/bin/xdotool", "getdisplaygeometry"}, display_).empty();
}

bool XServer::WaitUp() const {
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    if (Up()) return true;
  }
  return false;
}

std::string OnDesktop(const XServer& x, const std::string& desktop, const std::string& program,
                      const std::vector<std::string>& words, const base::Context& ctx) {
  // Desktop "t" gives "/desktop=t,1024x768". A program still running when OnHost's minute is over
  // yields an empty answer.
  std::vector<std::string> argv = {"/usr/bin/wine", "explorer", "/desktop=" + desktop + ",1024x768",
                                   program};
  argv.insert(argv.end(), words.begin(), words.end());
  return OnHost(std::move(argv), x.display(), ctx);
}

std::string FindXWindow(const XServer& x, const std::string& pattern,
                        std::chrono::milliseconds wait) {
  for (const auto deadline = std::chrono::steady_clock::now() + wait;;) {
    const std::string found =
        OnHost({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", pattern}, x.display());
    // One search is made even when `wait` is zero, since the deadline is checked after it. Of
    // several matches, the first line is taken.
    if (!found.empty()) return std::string(base::TrimSpace(base::SplitLines(found)[0]));
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(200ms);
  }
}

std::string Screenshot(const XServer& x, const std::string& shot) {
  // The picture goes to the file named by -out, which leaves the returned text for xwd's messages.
  return OnHost({"/usr/bin/xwd", "-root", "-silent", "-out", shot}, x.display());
}

}  // namespace pelmor::testing
