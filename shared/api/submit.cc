#include "shared/api/submit.h"

#include "base/json.h"
#include "base/strings.h"
#include "shared/api/unix_socket.h"

namespace pelmor::api {
namespace {

// An outcome is a short record; anything this long is not one.
constexpr std::size_t kOutcomeCap = 16 << 20;

}  // namespace

base::Result<DirectiveOutcome> Submit(const base::Context& ctx, const std::string& socket_path,
                                      const Directive& d) {
  base::Result<UnixConn> conn = UnixConn::Dial(ctx, socket_path);
  if (!conn) {
    return base::Fail(
        base::Error::Wrapping(fmt::format("{}: {}", kErrNoAgent.text, conn.error().message()),
                              {base::Error(kErrNoAgent), conn.error()}));
  }
  base::Result<std::string> line = base::EncodeJson(d);
  if (!line) return base::Fail(base::Wrapf(line.error(), "submitting the directive"));
  line->push_back('\n');
  if (base::Status s = conn->WriteAll(ctx, *line); !s) {
    // A server that refuses a connection (too many at once, shutting down) answers and closes
    // before it reads: the write then breaks, but its outcome is waiting to be read.
    base::Result<std::string> early = conn->ReadJsonValue(ctx, kOutcomeCap);
    if (early && !base::TrimSpace(*early).empty()) {
      if (base::Result<DirectiveOutcome> o = base::DecodeFirstJson<DirectiveOutcome>(*early)) {
        return *o;
      }
    }
    return base::Fail(base::Wrapf(s.error(), "submitting the directive"));
  }
  base::Result<std::string> text = conn->ReadJsonValue(ctx, kOutcomeCap);
  if (!text) return base::Fail(base::Wrapf(text.error(), "reading the outcome"));
  if (base::TrimSpace(*text).empty()) return base::Fail(base::Error(kErrNoOutcome));
  base::Result<DirectiveOutcome> outcome = base::DecodeFirstJson<DirectiveOutcome>(*text);
  if (!outcome) return base::Fail(base::Wrapf(outcome.error(), "reading the outcome"));
  return *outcome;
}

}  // namespace pelmor::api
