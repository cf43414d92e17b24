#include "agent/host/status.h"

#include "agent/host/alert_store.h"
#include "agent/host/lane.h"

namespace pelmor::host {

api::DirectiveOutcome applyStatus(const CoreConfig& cfg, const api::Directive& d,
                                  notify::Notifier* n) {
  LocalStatus st;
  st.serving = cfg.healthy && cfg.healthy->load();
  st.updating = cfg.acts && isUpdateKind(cfg.acts->kind());
  if (auto* store = dynamic_cast<AlertStore*>(n)) {
    st.attention = static_cast<int>(notify::Attention(store->snapshot().first).size());
  }
  base::Result<std::string> text = base::EncodeJson(st);
  if (!text) return api::Failed(d.id, text.error().message());
  return api::Done(d.id, *text);
}

}  // namespace pelmor::host
