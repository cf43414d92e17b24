/*
 * Keeps each registration as a JSON file in the unit folder. CreateOrUpdate writes the file,
 * Delete removes it, and RegisteredServices turns the services among the files into the programs
 * that LinuxServiceControl starts, leaving tasks out. A service's record also holds the network
 * namespace its registry was made with. CurrentNetworkNamespace finds such a value for the running
 * process: empty for the machine's own network, otherwise a path under /run/netns.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/platform/linux_service_registry.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::platform {
namespace {

constexpr std::string_view kSuffix = ".json";
constexpr char kNamedNamespaces[] = "/run/netns";
// The inode of the machine's own network namespace on kernels that fix it (PROC_NET_INIT_INO).
constexpr ino_t kInitNetworkInode = 0xEFFFFFF9;

// The device and inode of a namespace file: two paths name one namespace when both agree.
base::Result<std::pair<dev_t, ino_t>> namespaceIdentity(const std::string& path) {
  struct stat st {};
  // stat follows links, so "/proc/self/ns/net" yields the identity of the namespace itself and not
  // of the link in /proc.
  if (::stat(path.c_str(), &st) != 0)
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  return std::pair{st.st_dev, st.st_ino};
}

base::Result<ServiceRegistration> readRegistration(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path, 1 << 16);
  if (!text) return base::Fail(text.error());
  base::Result<ServiceRegistration> r = base::DecodeJson<ServiceRegistration>(*text);
  if (!r) return base::Fail(base::Wrapf(r.error(), "reading {}", path));
  return r;
}

// A name that is one plain file name.
bool plainName(std::string_view name) {
  // The name is joined to the unit folder's path, where a slash would let "../x" reach a file
  // outside it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

base::Result<bool> LinuxServiceRegistry::CreateOrUpdate(const ServiceRegistration& registration) {
  if (!plainName(registration.name)) {
    return base::Fail(base::Errorf("registering {}: not a service name", registration.name));
  }
  const std::string path = unit_dir_ + "/" + registration.name + std::string(kSuffix);
  // Looked up before the write, after which the file exists in either case.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  ServiceRegistration recorded = registration;
  // For a service the registry's own namespace replaces whatever the caller set; a task keeps the
  // caller's value. Registering again from a registry without a namespace therefore clears the
  // recorded one.
  if (!registration.task) recorded.network_namespace = network_namespace_;
  base::Result<std::string> text = base::EncodeJsonIndent(recorded);
  if (!text) return base::Fail(text.error());
  if (base::Status s = atomicfile::Write(path, *text + "\n", 0644, 0755); !s) {
    return base::Fail(s.error());
  }
  return !existed;
}

base::Status LinuxServiceRegistry::Delete(std::string_view name) {
  // Such a name can never have been registered, so the answer is the same as for an absent one.
  if (!plainName(name)) return base::Fail(base::Error(kErrServiceDoesNotExist));
  const std::string path = unit_dir_ + "/" + std::string(name) + std::string(kSuffix);
  if (::unlink(path.c_str()) == 0) return {};
  if (errno == ENOENT) return base::Fail(base::Error(kErrServiceDoesNotExist));
  return base::Fail(base::Error::FromErrno(errno, "remove", path));
}

base::Result<LinuxServiceControl::Programs> RegisteredServices(const std::string& unit_dir) {
  LinuxServiceControl::Programs programs;
  DIR* dir = ::opendir(unit_dir.c_str());
  if (dir == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", unit_dir));
  // The names are collected first, so that the folder is closed before the loop below, which may
  // return early.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // A file called just ".json" has no name before the suffix and is passed over.
    if (name.ends_with(kSuffix) && name.size() > kSuffix.size()) names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    base::Result<ServiceRegistration> r = readRegistration(unit_dir + "/" + name);
    // One record that cannot be read or decoded fails the whole listing; no partial map is
    // returned.
    if (!r) return base::Fail(r.error());
    if (r->task || r->program.empty()) continue;
    // The key is the name inside the record, not the file's. The argument stays a single argv
    // element, even with spaces in it: "/p/b.exe" and "run" give {"/p/b.exe", "run"}.
    programs[r->name] = ServiceProgram{.argv = {r->program, r->argument},
                                       .reports_status = true,
                                       .restarts_on_failure = true,
                                       .network_namespace = r->network_namespace};
  }
  return programs;
}

base::Result<std::string> CurrentNetworkNamespace() {
  auto own = namespaceIdentity("/proc/self/ns/net");
  if (!own) return base::Fail(own.error());
  // The machine's own network: the one of PID 1, or (where PID 1's cannot be read, as under a
  // sandbox's init) the one whose inode newer kernels fix for it.
  auto machine = namespaceIdentity("/proc/1/ns/net");
  if (machine && *machine == *own) return std::string();
  if (own->second == kInitNetworkInode) return std::string();
  if (DIR* dir = ::opendir(kNamedNamespaces)) {
    std::string found;
    while (dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = std::string(kNamedNamespaces) + "/" + std::string(name);
      // An entry that cannot be examined is skipped; the first one with the same device and inode
      // gives the path.
      if (auto named = namespaceIdentity(path); named && *named == *own) {
        found = path;
        break;
      }
    }
    ::closedir(dir);
    if (!found.empty()) return found;
  }
  // Neither named nor known to be another's: where PID 1's namespace cannot be read, an older
  // kernel's own network looks like this.
  if (!machine && machine.error().IsPermission()) return std::string();
  return base::Fail(base::Errorf(
      "this runs in a network namespace without a name in {}: pelmor's services could not start "
      "in it again (run it in the machine's own network, or in one `ip netns add` named)",
      kNamedNamespaces));
}

base::Result<std::string> RegisteredNetworkNamespace(const std::string& unit_dir,
                                                     std::string_view name) {
  base::Result<ServiceRegistration> r =
      readRegistration(unit_dir + "/" + std::string(name) + std::string(kSuffix));
  // An absent record is an error, while a record without a namespace answers the empty string.
  if (!r) return base::Fail(r.error());
  return r->network_namespace;
}

}  // namespace pelmor::platform
