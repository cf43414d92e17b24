/*
 * Turns an alert into one POST to the topic URL and the outcome into a Status: a failed request
 * passes its error on, a status outside 200 to 299 becomes an error, and the rest succeed. Notify
 * itself does not retry, so a failure is left to the caller.
 */
#include "shared/notify/ntfy.h"

#include "base/http/client.h"

namespace pelmor::notify {
namespace {

// Looks at severity alone, so a resolution carrying "critical" is still urgent; info, empty and
// unknown severities fall to default.
std::string_view priority(const Alert& a) {
  if (a.severity == kWarning) return "high";
  if (a.severity == kCritical) return "urgent";
  return "default";
}

// Kind is tested first: a resolution gets the check mark whatever its severity.
std::string_view tag(const Alert& a) {
  if (a.kind == kResolved) return "white_check_mark";
  if (a.severity == kCritical) return "rotating_light";
  if (a.severity == kWarning) return "warning";
  return "information_source";
}

class NtfyNotifier final : public Notifier {
 public:
  explicit NtfyNotifier(std::string url) : url_(std::move(url)) {}

  base::Status Notify(const base::Context& ctx, const Alert& a) override {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = a.body;
    req.header.Set("Content-Type", "text/plain; charset=utf-8");
    req.header.Set("Title", a.title);
    req.header.Set("Priority", std::string(priority(a)));
    req.header.Set("Tags", std::string(tag(a)));
    // The caller's context or this limit, whichever ends first, ends the request.
    auto [limited, cancel] = base::WithTimeout(ctx, kNtfyTimeLimit);
    base::Result<http::ClientResponse> resp = hc_.Do(limited, req);
    cancel();
    if (!resp) return base::Fail(resp.error());
    if (resp->status_code < 200 || resp->status_code > 299) {
      return base::Fail(base::Errorf("ntfy {}: {}", url_, resp->status));
    }
    return {};
  }

 private:
  const std::string url_;
  http::Client hc_{[] {
    http::ClientOptions o;
    o.max_body_bytes = 1 << 20;  // ntfy answers with a short JSON record
    return o;
  }()};
};

}  // namespace

std::unique_ptr<Notifier> Ntfy(std::string url) {
  return std::make_unique<NtfyNotifier>(std::move(url));
}

}  // namespace pelmor::notify
