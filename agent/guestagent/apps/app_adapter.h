// What converge and health ask of the app adapters, chosen by the app's name: preparation before
// a start, the mDNS announcements and an app's own word on its health. An app without an adapter
// gets the neutral answer: prepared, nothing announced, no word on its health.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "agent/mosquitto/credentials.h"
#include "base/context.h"
#include "base/error.h"
#include "shared/manifest/manifest.h"
#include "shared/routes/table.h"

namespace pelmor::guestagent::internal {

inline constexpr char kBrokerApp[] = "mosquitto";
inline constexpr std::int64_t kBrokerPort = ::pelmor::mosquitto::kMQTTPort;

using PrepareFunc = std::function<base::Status(const base::Context& ctx, Executor& executor,
                                               const manifest::Manifest& m)>;

// The app's files made ready before its units start: Home Assistant gets its inbound token, its
// preparation and its broker account; the broker, Mealie and the Files app their own
// preparation; every other app is ready as it stands.
base::Status Prepare(const base::Context& ctx, Executor& executor, const manifest::Manifest& m);

// A fresh inbound token for `app`, in its run folder narrowed to its owner first.
base::Status mintInboundToken(const base::Context& ctx, Executor& executor, const std::string& app);

// The broker announces its MQTT port under its flock mDNS name (without ".local"); nothing for
// any other app or without a flock name.
std::vector<routes::Announcement> Announce(std::string_view flock, const manifest::Manifest& m);

// The app's own health word, when its adapter reads one ("" when it owns the verdict but has
// none: Home Assistant without its token); nullopt lets the HTTP probe decide.
std::optional<std::string> HealthOverride(const base::Context& ctx, Executor& executor,
                                          std::int64_t port, const manifest::Manifest& m);

}  // namespace pelmor::guestagent::internal
