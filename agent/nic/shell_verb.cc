#include "agent/nic/shell_verb.h"

#include <memory>

#include "base/duration.h"
#include "base/mailbox.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::nic {

base::Status ShellVerbs::Run(const base::Context& ctx, const std::string& verb,
                             const std::vector<std::string>& names) {
  // The queue is shared with the task, which may outlive this call and post into it unread.
  auto answer = std::make_shared<base::Mailbox<base::Status>>(1);
  tasks_.Go([tool = tool_, answer, verb, names] { answer->Post(tool->InvokeVerb(verb, names)); });
  auto got = answer->ReceiveUntil(std::chrono::steady_clock::now() + bound_, ctx);
  if (got) return *got;
  if (ctx.Done()) return ctx.Err();
  return base::Fail(base::Errorf("Windows did not finish {} on {} within {}", base::Quote(verb),
                                 base::Join(names, " + "), base::FormatDuration(bound_)));
}

}  // namespace pelmor::nic
