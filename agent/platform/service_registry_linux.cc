#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "agent/platform/linux_service_registry.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::platform {
namespace {

constexpr std::string_view kSuffix = ".json";

// A name that is one plain file name.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

base::Result<bool> LinuxServiceRegistry::CreateOrUpdate(const ServiceRegistration& registration) {
  if (!plainName(registration.name)) {
    return base::Fail(base::Errorf("registering {}: not a service name", registration.name));
  }
  const std::string path = unit_dir_ + "/" + registration.name + std::string(kSuffix);
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  base::Result<std::string> text = base::EncodeJsonIndent(registration);
  if (!text) return base::Fail(text.error());
  if (base::Status s = atomicfile::Write(path, *text + "\n", 0644, 0755); !s) {
    return base::Fail(s.error());
  }
  return !existed;
}

base::Status LinuxServiceRegistry::Delete(std::string_view name) {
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
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.ends_with(kSuffix) && name.size() > kSuffix.size()) names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = unit_dir + "/" + name;
    base::Result<std::string> text = base::ReadFile(path, 1 << 16);
    if (!text) return base::Fail(text.error());
    base::Result<ServiceRegistration> r = base::DecodeJson<ServiceRegistration>(*text);
    if (!r) return base::Fail(base::Wrapf(r.error(), "reading {}", path));
    if (r->task || r->program.empty()) continue;
    programs[r->name] = ServiceProgram{
        .argv = {r->program, r->argument}, .reports_status = true, .restarts_on_failure = true};
  }
  return programs;
}

}  // namespace pelmor::platform
