// The process runner on Win32: CreateProcessW with the child's pipe ends passed through an
// explicit list of inherited handles, so that a run never hands another run's pipes to its child
// (which would hold that run's output open), and the child started suspended inside a job object,
// so that the end of the context kills the whole tree the child started.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/process_internal.h"
#include "base/strings.h"
#include "base/win32.h"
#include "base/windows_command_line.h"

namespace pelmor::base {

using internal::ExecError;
using internal::Sink;
using win32::UniqueHandle;

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The variable's value in UTF-8; nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wide_name = win32::Wide(name);
  DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
  value.resize(n);
  return win32::Utf8(value);
}

// PATHEXT's extensions in lower case, as Go reads them, with Go's list when it is not set.
std::vector<std::string> Extensions() {
  std::string list = GetEnv("PATHEXT").value_or("");
  std::vector<std::string> exts;
  for (std::string_view rest = list; !rest.empty();) {
    size_t semicolon = rest.find(';');
    std::string ext(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    if (ext.empty()) continue;
    if (ext[0] != '.') ext = "." + ext;
    exts.push_back(Lower(ext));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// Go's filepath.Ext is not empty: a dot after the last separator.
bool HasExtension(std::string_view file) {
  for (size_t i = file.size(); i > 0; --i) {
    if (IsSeparator(file[i - 1]) || file[i - 1] == ':') return false;
    if (file[i - 1] == '.') return true;
  }
  return false;
}

bool IsAbsolute(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

// Go's chkStat: there and not a folder.
Status CheckStat(const std::string& file) {
  DWORD attributes = ::GetFileAttributesW(win32::Wide(file).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(win32::LastError("stat", file));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(Error(kErrPermission));
  return {};
}

// Go's findExecutable on Windows: the name as it is when it has an extension, else with each of
// PATHEXT's.
Result<std::string> FindExecutable(const std::string& file, const std::vector<std::string>& exts) {
  Status first = CheckStat(file);
  if (HasExtension(file) && first) return file;
  for (const std::string& ext : exts) {
    if (CheckStat(file + ext)) return file + ext;
  }
  if (!first) return Fail(first.error());
  return Fail(Error(kErrNotExist));
}

// Go's filepath.Join for a folder of PATH and a bare name.
std::string Join(std::string_view dir, std::string_view file) {
  if (dir.empty() || dir == ".") return std::string(file);
  std::string joined(dir);
  if (!IsSeparator(joined.back())) joined += '\\';
  return joined + std::string(file);
}

// Go's filepath.SplitList on Windows: entries split at ';', quotation marks grouping and dropped.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> entries;
  if (list.empty()) return entries;
  std::string entry;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  entries.push_back(std::move(entry));
  return entries;
}

std::string FullPath(const std::string& path) {
  wchar_t buffer[32768];
  DWORD n = ::GetFullPathNameW(win32::Wide(path).c_str(), 32768, buffer, nullptr);
  return n == 0 || n >= 32768 ? path : Lower(win32::Utf8(std::wstring_view(buffer, n)));
}

// The child's environment: ours (or none) with the caller's over it, one entry per name without
// regard to case, as Windows reads names, the last one winning; SYSTEMROOT is kept, as Go does,
// since much of Windows fails without it.
Result<std::wstring> EnvironmentBlock(const RunOptions& options) {
  std::vector<std::string> env;
  if (options.env_mode == EnvMode::kInherit) {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
      env.push_back(win32::Utf8(entry));
    }
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [key, value] : options.env) {
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Fail(Error("exec: environment variable contains NUL"));
    }
    env.push_back(key + "=" + value);
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    // A name may begin with '=' (the per-drive folders, "=C:=C:\x").
    size_t eq = it->find('=', 1);
    if (eq == std::string::npos) continue;
    if (seen.insert(Lower(it->substr(0, eq))).second) kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  if (!seen.contains("systemroot")) {
    if (std::optional<std::string> root = GetEnv("SYSTEMROOT"))
      kept.push_back("SYSTEMROOT=" + *root);
  }
  std::wstring block;
  for (const std::string& entry : kept) {
    block += win32::Wide(entry);
    block += L'\0';
  }
  block += L'\0';
  if (kept.empty()) block += L'\0';
  return block;
}

// A pipe whose one end the child inherits; the other end stays ours only.
Status MakePipe(UniqueHandle& ours, UniqueHandle& childs, bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return Fail(win32::LastError("pipe"));
  ours.reset(child_reads ? write_end : read_end);
  childs.reset(child_reads ? read_end : write_end);
  if (!::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0)) {
    return Fail(win32::LastError("pipe"));
  }
  return {};
}

// Reads a pipe to its end (or until the reads are cancelled) into the sink.
void Collect(HANDLE pipe, Sink sink) {
  char buffer[64 * 1024];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.Append(buffer, n);
}

// Writes all of `input`, or until the child stops reading, then closes the pipe.
void Feed(UniqueHandle pipe, std::string_view input) {
  while (!input.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size(), 1 << 20));
    if (!::WriteFile(pipe.get(), input.data(), chunk, &n, nullptr)) return;
    input.remove_prefix(n);
  }
}

// What the cancel callback, the output readers and the waiting thread share.
struct KillSwitch {
  std::mutex mutex;
  std::condition_variable changed;
  HANDLE job = nullptr;
  bool done = false;
  bool killed = false;
  int readers_left = 0;

  void Kill() {
    std::lock_guard lock(mutex);
    if (done) return;
    // Exit code 1, as Go's Process.Kill on Windows leaves.
    ::TerminateJobObject(job, 1);
    killed = true;
    changed.notify_all();
  }
  void ReaderDone() {
    std::lock_guard lock(mutex);
    --readers_left;
    changed.notify_all();
  }
};

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  std::vector<std::string> exts = Extensions();
  if (name.find_first_of(":\\/") != std::string::npos) {
    Result<std::string> found = FindExecutable(name, exts);
    if (!found) return Fail(ExecError(name, found.error()));
    return found;
  }
  // Windows looks in the current folder first; Go refuses a hit there with ErrDot.
  std::optional<std::string> dot;
  if (!GetEnv("NoDefaultCurrentDirectoryInExePath")) {
    if (Result<std::string> found = FindExecutable(name, exts)) dot = *found;
  }
  for (const std::string& dir : SplitList(GetEnv("PATH").value_or(""))) {
    Result<std::string> found = FindExecutable(Join(dir, name), exts);
    if (!found) continue;
    if (dot && FullPath(*dot) == FullPath(*found)) break;
    if (!IsAbsolute(*found)) return Fail(ExecError(name, Error(kErrDot)));
    return found;
  }
  if (dot) return Fail(ExecError(name, Error(kErrDot)));
  return Fail(ExecError(name, Error(kErrNotFound)));
}

namespace internal {

// Windows looks every name up, a path too, for its extensions (PATHEXT).
Result<std::string> ProgramPath(const std::string& name) { return LookPath(name); }

Status CheckWorkingDir(const std::string& dir) {
  if (::GetFileAttributesW(win32::Wide(dir).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(win32::LastError("chdir", dir));
  }
  return {};
}

}  // namespace internal

RunResult Run(const Context& ctx, std::vector<std::string> argv, RunOptions options) {
  RunResult result;
  auto fail = [&result](Error error) {
    result.status = Fail(std::move(error));
    return std::move(result);
  };

  Result<std::string> path = internal::StartablePath(ctx, argv, options);
  if (!path) return fail(path.error());
  Result<std::wstring> env = EnvironmentBlock(options);
  if (!env) return fail(env.error());

  const bool separate = options.output == OutputMode::kSeparate;
  UniqueHandle stdin_ours, stdin_childs, out_ours, out_childs, err_ours, err_childs;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (options.stdin_fd >= 0) {
    HANDLE source = reinterpret_cast<HANDLE>(::_get_osfhandle(options.stdin_fd));
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return fail(win32::LastError("dup"));
    }
    stdin_childs.reset(copy);
  } else if (options.input.empty()) {
    stdin_childs.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!stdin_childs.valid()) return fail(win32::LastError("open", "NUL"));
  } else if (auto s = MakePipe(stdin_ours, stdin_childs, true); !s) {
    return fail(s.error());
  }
  if (auto s = MakePipe(out_ours, out_childs, false); !s) return fail(s.error());
  if (separate) {
    if (auto s = MakePipe(err_ours, err_childs, false); !s) return fail(s.error());
  }
  HANDLE child_err = separate ? err_childs.get() : out_childs.get();
  std::vector<HANDLE> inherited = {stdin_childs.get(), out_childs.get()};
  if (separate) inherited.push_back(child_err);
  win32::HandleList handles(inherited);
  if (handles.code() != 0) return fail(win32::ErrorOf(handles.code(), "fork/exec", *path));

  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(win32::LastError("fork/exec", *path));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdin_childs.get();
  startup.StartupInfo.hStdOutput = out_childs.get();
  startup.StartupInfo.hStdError = child_err;
  startup.lpAttributeList = handles.get();
  std::wstring command_line =
      win32::Wide(options.windows_command_line.empty() ? WindowsCommandLine(argv)
                                                       : options.windows_command_line);
  std::wstring application = win32::Wide(*path);
  std::wstring dir = win32::Wide(options.dir);
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job, so that nothing it starts can escape the job.
  if (!::CreateProcessW(
          application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env->data(),
          dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &process)) {
    return fail(win32::LastError("fork/exec", *path));
  }
  UniqueHandle child(process.hProcess);
  UniqueHandle thread(process.hThread);
  if (!::AssignProcessToJobObject(job.get(), child.get())) {
    Error error = win32::LastError("fork/exec", *path);
    ::TerminateProcess(child.get(), 1);
    return fail(error);
  }
  ::ResumeThread(thread.get());
  thread.reset();
  // Only the child holds these now, so that the end of the output comes when it (and what it
  // started) is gone.
  stdin_childs.reset();
  out_childs.reset();
  err_childs.reset();

  KillSwitch kill_switch;
  kill_switch.job = job.get();
  CancelRegistration on_cancel = ctx.OnCancel([&kill_switch] { kill_switch.Kill(); });

  bool out_truncated = false, err_truncated = false;
  kill_switch.readers_left = separate ? 2 : 1;
  std::vector<std::jthread> io;
  io.emplace_back([&] {
    Collect(out_ours.get(), Sink{&result.output, options.output_cap, &out_truncated});
    kill_switch.ReaderDone();
  });
  if (separate) {
    io.emplace_back([&] {
      Collect(err_ours.get(), Sink{&result.error_output, options.output_cap, &err_truncated});
      kill_switch.ReaderDone();
    });
  }
  if (stdin_ours.valid()) {
    io.emplace_back(
        [&, pipe = std::move(stdin_ours)]() mutable { Feed(std::move(pipe), options.input); });
  }

  ::WaitForSingleObject(child.get(), INFINITE);
  // Output of what the child started is waited for until the context ends, as on Linux; once the
  // job is killed, reads still held open by a process outside it are given up (again and again,
  // since a reader may be between two reads when one cancellation comes).
  bool killed;
  {
    std::unique_lock lock(kill_switch.mutex);
    while (kill_switch.readers_left > 0) {
      if (!kill_switch.killed) {
        kill_switch.changed.wait(lock);
        continue;
      }
      ::CancelIoEx(out_ours.get(), nullptr);
      if (err_ours.valid()) ::CancelIoEx(err_ours.get(), nullptr);
      kill_switch.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    kill_switch.done = true;
    killed = kill_switch.killed;
  }
  on_cancel.Reset();
  // The stdin writer ends once the child is gone (its pipe breaks).
  io.clear();
  result.truncated = out_truncated || err_truncated;

  DWORD code = 0;
  if (!::GetExitCodeProcess(child.get(), &code)) return fail(win32::LastError("wait"));
  result.exit = ExitInfo::Exited(static_cast<int>(code));
  if (result.exit.Success()) return result;
  Error error = ExitStatusError(result.exit);
  if (killed) {
    if (auto ended = ctx.Err(); !ended) {
      error = Error::Wrapping(error.message(), {error, ended.error()});
    }
  }
  return fail(std::move(error));
}

}  // namespace pelmor::base
