/*
 * Fills one RingAdapters table with five file-local functions and hands it out through
 * AdapterSwitch. The four that take a manifest choose by the app's name, wrap the guest's Executor
 * in the type the app's own library expects and pass the question on. File names that the library
 * reports relative to the configuration folder are returned with that folder in front, and
 * ResetPhrase takes it off again before asking for the wording. Nothing is remembered between
 * calls; what a hold needs for its end travels in the closure that Quiesce returns.
 */
#include "agent/guestagent/apps/ring_adapter.h"

#include "agent/guestagent/apps/adapter_executor.h"
#include "agent/guestagent/apps/hass_executor.h"
#include "agent/hass/changes.h"
#include "agent/hass/client.h"
#include "agent/hass/config_dir.h"
#include "agent/hass/recorder.h"
#include "agent/hass/signals.h"
#include "agent/mosquitto/probe.h"

namespace pelmor::guestagent::internal {
namespace {

constexpr char kHomeAssistant[] = "home-assistant";

// Home Assistant's configuration folder in its members, when `m` is Home Assistant with one.
std::optional<std::string> homeAssistantConfig(const manifest::Manifest& m) {
  if (m.name != kHomeAssistant) return std::nullopt;
  return ::pelmor::hass::ConfigDir(m);
}

Detected Detect(const base::Context& ctx, Executor& executor, const std::string& previous,
                const std::string& member, bool clock, const manifest::Manifest& m) {
  std::optional<std::string> dir = homeAssistantConfig(m);
  // Without a folder the answer is a default Detected: an empty sentence, no resets and no error.
  if (!dir) return {};
  HassExecutor hass_executor(executor);
  // Both members are read with the same folder, taken from the one manifest passed in. The older
  // snapshot must stay the first argument below, since the comparison has a direction.
  const ::pelmor::hass::Snapshot older =
      ::pelmor::hass::Signals(ctx, hass_executor, previous, *dir);
  const ::pelmor::hass::Snapshot newer = ::pelmor::hass::Signals(ctx, hass_executor, member, *dir);
  Detected found;
  for (const std::string& reset : ::pelmor::hass::Resets(older, newer)) {
    // With the folder `config`, an item `a/b` is stored as `config/a/b`, the form ResetPhrase
    // later cuts apart.
    found.resets.push_back(*dir + "/" + reset);
  }
  found.changed = ::pelmor::hass::Sentence(::pelmor::hass::Detect(older, newer, clock));
  return found;
}

std::vector<std::string> Corrupt(const base::Context& ctx, Executor& executor,
                                 const std::string& member, const manifest::Manifest& m) {
  std::optional<std::string> dir = homeAssistantConfig(m);
  if (!dir) return {};
  HassExecutor hass_executor(executor);
  std::vector<std::string> corrupt;
  for (const std::string& name : ::pelmor::hass::Corrupt(ctx, hass_executor, member, *dir)) {
    corrupt.push_back(*dir + "/" + name);
  }
  return corrupt;
}

// The items without their mount folder; the phrase depends on the items alone.
std::string ResetPhrase(const std::vector<std::string>& items) {
  std::vector<std::string> names;
  for (const std::string& item : items) {
    const size_t slash = item.find('/');
    // Cuts at the first slash only, so `config/a/b` gives `a/b`; an item without a slash becomes
    // an empty name but still counts as an entry.
    names.push_back(slash == std::string::npos ? "" : item.substr(slash + 1));
  }
  return ::pelmor::hass::ResetPhrase(std::move(names));
}

::pelmor::hass::Member hassMember(const RingMember& m, const std::string& dir) {
  // Filled by position, so the order here must follow the fields of the target type. A member at
  // `/r/1` with the folder `config` gets `/r/1/config` as its second value.
  return {m.path, m.path + "/" + dir, m.app, m.at, m.quiesced};
}

base::Status Sampled(const base::Context& ctx, Executor& executor,
                     const std::vector<RingMember>& all, const manifest::Manifest& m,
                     const RingMember& member) {
  std::optional<std::string> dir = homeAssistantConfig(m);
  if (!dir) return {};
  std::vector<::pelmor::hass::Member> members;
  for (const RingMember& each : all) members.push_back(hassMember(each, *dir));
  HassExecutor hass_executor(executor);
  return ::pelmor::hass::Sampled(ctx, hass_executor, members, hassMember(member, *dir));
}

base::Result<Release> Quiesce(const base::Context& ctx, Executor& executor, std::int64_t port,
                              const std::string& container, const manifest::Manifest& m) {
  if (m.name == "mosquitto") {
    // The broker cannot hold still: its database is flushed, and the member says so.
    AdapterExecutor adapter_executor(executor);
    // Both outcomes of the flush end in an error, so a caller never receives a Release for this
    // app; only the message tells a flushed database from a failed flush.
    if (base::Status flushed = ::pelmor::mosquitto::Flush(ctx, adapter_executor, container);
        !flushed) {
      return base::Fail(flushed.error());
    }
    return base::Fail(base::Errorf(
        "apps: {} flushed its persistence database; it has no way to hold still", m.name));
  }
  if (m.name != kHomeAssistant) {
    return base::Fail(base::Errorf("apps: {} has no way to hold still", m.name));
  }
  HassExecutor hass_executor(executor);
  if (base::Status held = ::pelmor::hass::Hold(ctx, hass_executor, port); !held) {
    return base::Fail(held.error());
  }
  // The closure runs after this function has returned, so it builds a fresh HassExecutor instead
  // of using the local one. The port is copied, but `executor` is held by reference and must
  // outlive the Release. The context is the one given at release time, not the one the hold began
  // with.
  return Release([&executor, port](const base::Context& release_ctx) {
    HassExecutor release_executor(executor);
    return ::pelmor::hass::Release(release_ctx, release_executor, port);
  });
}

}  // namespace

const RingAdapters& AdapterSwitch() {
  // Initialised by position in the order of the RingAdapters fields. The static is built on the
  // first call and shared by later ones, so the returned reference stays valid.
  static const RingAdapters adapters{Detect, Corrupt, ResetPhrase, Sampled, Quiesce};
  return adapters;
}

}  // namespace pelmor::guestagent::internal
