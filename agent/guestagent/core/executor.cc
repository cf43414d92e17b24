/*
 * Carries out the guest's file, command and network operations on the real system. Some calls are
 * passed on to primitives_, and others go straight to the system or to the helpers for atomic
 * writes and confined paths. A failed system call is returned as an error made from errno, the
 * operation and usually the path, so callers can test for a code such as ENOENT. MakeRunChecked
 * wraps any Executor for callers that only care whether a command succeeded.
 */
#include "agent/guestagent/core/executor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "agent/guestagent/core/beneath.h"
#include "base/process.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::guestagent {

base::Result<std::string> OsExecutor::ReadFile(const std::string& path) {
  return primitives_.ReadFile(path);
}

base::RunResult OsExecutor::Run(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) {
  return primitives_.Run(ctx, program, args);
}

base::Status OsExecutor::Sethostname(const std::string& name) {
  return primitives_.Sethostname(name);
}

base::Status OsExecutor::WriteFile(const std::string& path, std::string_view data) {
  return primitives_.WriteFile(path, data);
}

base::RunResult OsExecutor::RunSeparate(const base::Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args) {
  // base::Run takes the program as the first element of the argument list, so it is put ahead of
  // `args`.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunOptions options;
  options.output = base::OutputMode::kSeparate;
  return base::Run(ctx, std::move(argv), options);
}

base::Status OsExecutor::ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return atomicfile::Write(path, data, mode, 0755);
}

base::Result<std::vector<std::string>> OsExecutor::IPv4Addrs(const std::string& device) {
  // The address list below can't tell an unknown device from one without addresses, so the name is
  // looked up first.
  if (::if_nametoindex(device.c_str()) == 0) {
    // Go's net.InterfaceByName: "route ip+net: no such network interface".
    return base::Fail(base::Error("route ip+net: no such network interface"));
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Error::FromErrno(errno, "getifaddrs"));
  // The entries form one allocation to be released together, so the loop walks it with plain
  // pointers while `owned` frees it on return.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<std::string> addrs;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read. A device appears once for each of its addresses.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || device != a->ifa_name) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, link-local
    int prefix = 0;
    if (a->ifa_netmask) {
      prefix = std::popcount(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    }
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    addrs.push_back(std::string(text) + "/" + std::to_string(prefix));
  }
  return addrs;
}

base::Result<std::vector<std::string>> OsExecutor::ListDir(const std::string& path) {
  auto close_dir = [](DIR* d) { ::closedir(d); };
  // unique_ptr doesn't call its deleter on null, so a failed opendir is never passed to closedir.
  std::unique_ptr<DIR, decltype(close_dir)> dir(::opendir(path.c_str()), close_dir);
  if (!dir) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return base::Fail(base::Error::FromErrno(errno, "readdirent", path));
      break;
    }
    // Drops "." and ".." and with them every hidden name.
    if (entry->d_name[0] == '.') continue;
    names.emplace_back(entry->d_name);
  }
  // readdir promises no order; sorting gives callers the same list for the same folder contents.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  // Holds the file type bits as well as the permissions.
  info.mode = st.st_mode;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.mtime = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

}  // namespace

base::Result<FileInfo> OsExecutor::Stat(const std::string& path) {
  struct stat st {};
  // Follows links, so a link describes its target here and a dangling one fails; Lstat below
  // describes the link itself.
  if (::stat(path.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  return InfoOf(st);
}

base::Result<FileInfo> OsExecutor::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "lstat", path));
  return InfoOf(st);
}

base::Status OsExecutor::Remove(const std::string& path) {
  // A missing file is an error here, unlike in RemoveBeneath, where it counts as success. unlink
  // doesn't remove folders.
  if (::unlink(path.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "remove", path));
  return {};
}

base::Status OsExecutor::Exchange(const std::string& a, const std::string& b) {
  // Swaps the two names in one atomic step, so neither is missing at any moment. Both must exist
  // and be on the same filesystem.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "exchange " + a, b));
  }
  return {};
}

base::Status OsExecutor::RemoveBeneath(const std::string& root, const std::string& relative) {
  return internal::removeBeneath(root, relative);
}

base::Result<std::string> OsExecutor::ReadBeneath(const std::string& root,
                                                  const std::string& relative, size_t max_bytes) {
  return internal::readBeneath(root, relative, max_bytes);
}

RunCheckedFunc MakeRunChecked(const base::Context& ctx, Executor& executor) {
  // The context is copied but the executor is held by reference, so it must outlive the returned
  // function.
  return [ctx, &executor](const std::string& command,
                          const std::vector<std::string>& args) -> base::Status {
    base::RunResult result = executor.Run(ctx, command, args);
    if (result.ok()) return {};
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), args.begin(), args.end());
    // The error carries the full command line and its output; on success the output is dropped.
    return base::Fail(base::CommandError(argv, result.status.error(), result.output));
  };
}

}  // namespace pelmor::guestagent
