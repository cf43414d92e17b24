/*
 * Answers questions about the host from public fields that a test fills in, noting most of them in
 * a list before answering. Four of the questions can also be held until their context ends. The
 * mutex guards only that list: the fields are read without it, so they have to be set before other
 * threads start asking.
 */
#include "testing/reportcard/fake_host_reader.h"

#include <algorithm>

namespace pelmor::testing {

std::vector<std::string> FakeHostReader::Asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void FakeHostReader::ask(std::string question) {
  std::lock_guard lock(mutex_);
  asked_.push_back(std::move(question));
}

// Names are compared without arguments, so "RunSMART" holds the runs for all devices. No lock is
// kept while waiting, so other threads can go on asking.
void FakeHostReader::maybeHold(const base::Context& ctx, const std::string& name) {
  if (std::find(held.begin(), held.end(), name) != held.end()) ctx.Wait();
}

std::string FakeHostReader::Getenv(const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

bool FakeHostReader::Exists(const std::string& path) {
  return std::find(existing.begin(), existing.end(), path) != existing.end();
}

reportcard::HypervisorState FakeHostReader::Hypervisor(const base::Context& ctx) {
  ask("Hypervisor");
  maybeHold(ctx, "Hypervisor");
  return hypervisor;
}

int64_t FakeHostReader::DiskFreeMB(const std::string& path) {
  ask("DiskFreeMB " + path);
  auto it = disk_free_mb.find(path);
  return it == disk_free_mb.end() ? 0 : it->second;
}

nic::Selection FakeHostReader::Choose(const base::Context&, const std::string& named) {
  ask("Choose " + named);
  return selection;
}

uint64_t FakeHostReader::Speed(const std::string& dev) {
  ask("Speed " + dev);
  return speed;
}

bool FakeHostReader::Leased(const std::string& dev) {
  ask("Leased " + dev);
  return leased;
}

std::string FakeHostReader::HostCIDR(const std::string& dev) {
  ask("HostCIDR " + dev);
  return host_cidr;
}

bool FakeHostReader::AddressAnswers(const base::Context& ctx, const std::string& cidr) {
  ask("AddressAnswers " + cidr);
  maybeHold(ctx, "AddressAnswers");
  return std::find(answering.begin(), answering.end(), cidr) != answering.end();
}

std::string FakeHostReader::NTPSynced(const base::Context& ctx) {
  ask("NTPSynced");
  maybeHold(ctx, "NTPSynced");
  return ntp_synced;
}

base::Result<std::vector<std::string>> FakeHostReader::DataDisks(const std::string& folder) {
  ask("DataDisks " + folder);
  return data_disks;
}

reportcard::SMARTRun FakeHostReader::RunSMART(const base::Context& ctx, const std::string& device) {
  ask("RunSMART " + device);
  maybeHold(ctx, "RunSMART");
  auto it = smart.find(device);
  if (it == smart.end()) {
    return {.status = base::Fail(
                base::Errorf("fork/exec /usr/sbin/smartctl: no such file or directory"))};
  }
  // A held run arrives here with its context ended, so it reports the kill instead of its table
  // entry. A device without an entry has already failed above, whatever the context's state.
  if (ctx.Done()) return {.status = base::Fail(base::Error("signal: killed"))};
  return it->second;
}

}  // namespace pelmor::testing
