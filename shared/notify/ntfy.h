// The push notifier: every recorded alert also goes to an ntfy topic, so the household hears of
// it on a phone.
#pragma once

#include <memory>
#include <string>

#include "base/time.h"
#include "shared/notify/alert.h"

namespace pelmor::notify {

// A request's overall time limit, besides the caller's context.
inline constexpr base::Duration kNtfyTimeLimit = std::chrono::seconds(10);

// A notifier that POSTs each alert to `url` (the topic's full URL, used as it stands): the body
// as plain text, the title, priority and tag as ntfy's headers. Safe from several tasks.
std::unique_ptr<Notifier> Ntfy(std::string url);

}  // namespace pelmor::notify
