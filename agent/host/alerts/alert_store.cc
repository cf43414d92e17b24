/*
 * Keeps a record of alerts, oldest first, in memory and in one JSON file, and passes accepted
 * alerts on to an inner notifier if there is one. The file is loaded on first use; from then on
 * memory leads and a change rewrites the whole file. The methods ending in Locked expect the mutex
 * to be held by their caller. A generation number rises with each change, which lets pushAlerts
 * skip sending a list it has already sent.
 */
#include "agent/host/alerts/alert_store.h"

#include <map>

#include "base/json.h"
#include "base/read_file.h"
#include "base/rfc3339.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

// The record file is indented one space per level; the encoder indents two, and since a JSON
// text has line breaks only between tokens, halving each line's leading spaces converts it.
std::string OneSpaceIndent(const std::string& two) {
  // A line led by four spaces comes out with two. Blanks further along a line are copied as they
  // are, so text inside strings does not change.
  std::string out;
  out.reserve(two.size());
  std::size_t i = 0;
  while (i < two.size()) {
    std::size_t spaces = 0;
    while (i + spaces < two.size() && two[i + spaces] == ' ') ++spaces;
    out.append(spaces / 2, ' ');
    i += spaces;
    std::size_t end = two.find('\n', i);
    // Without a final line break, end becomes the last index, so that end - i + 1 covers just the
    // rest of the text, or nothing if no characters are left.
    if (end == std::string::npos) end = two.size() - 1;
    out.append(two, i, end - i + 1);
    i = end + 1;
  }
  return out;
}

}  // namespace

AlertStore::AlertStore(std::string path, notify::Notifier* inner, base::Logf logf,
                       base::Clock& clock, tz::Location zone)
    : path_(std::move(path)),
      inner_(inner),
      logf_(std::move(logf)),
      clock_(clock),
      zone_(std::move(zone)) {}

base::Result<std::vector<notify::Record>> ReadAlerts(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto recs = base::DecodeJson<std::vector<notify::Record>>(*text);
  if (!recs) return base::Fail(base::Wrapf(recs.error(), "{}", path));
  return *recs;
}

// The flag is set before the read, so the file is tried once. A missing file is an ordinary empty
// record and is not logged; other failures are.
void AlertStore::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto recs = ReadAlerts(path_);
  if (recs) {
    recs_ = std::move(*recs);
  } else if (!recs.error().IsNotExist()) {
    logf_("alerts: could not read {} ({}); starting from an empty record", path_, recs.error());
  }
}

// Keeps the newest kAlertStoreCap records and, for each key not among them, its newest older
// record, so the last state of a key survives; the result may thus be longer than the cap. With a
// cap of 3 and keys A B A C D D, cut is 3: the last three stay, then A at index 2 and B at index
// 1, while A at index 0 goes.
void AlertStore::trimLocked() {
  const std::size_t n = recs_.size();
  if (n <= kAlertStoreCap) return;
  const std::size_t cut = n - kAlertStoreCap;
  std::map<std::string_view, bool> later;  // keys seen among the newest, or later older ones
  for (std::size_t i = cut; i < n; ++i) later[recs_[i].key] = true;
  std::vector<bool> keep(cut, false);
  for (std::size_t i = cut; i-- > 0;) {
    if (later.emplace(recs_[i].key, true).second) keep[i] = true;
  }
  // The views in later point at keys inside recs_, so records are moved out only after the last
  // lookup. Both loops run forwards to keep the oldest first.
  std::vector<notify::Record> out;
  for (std::size_t i = 0; i < cut; ++i) {
    if (keep[i]) out.push_back(std::move(recs_[i]));
  }
  for (std::size_t i = cut; i < n; ++i) out.push_back(std::move(recs_[i]));
  recs_ = std::move(out);
}

base::Status AlertStore::writeLocked() {
  base::Result<std::string> text = base::EncodeJsonIndent(recs_);
  if (!text) return base::Fail(text.error());
  return atomicfile::Write(path_, OneSpaceIndent(*text), 0644, 0755);
}

base::Status AlertStore::Notify(const base::Context& ctx, const notify::Alert& a) {
  base::Status written;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    const notify::Record* last = nullptr;
    for (auto it = recs_.rbegin(); it != recs_.rend(); ++it) {
      if (it->key == a.key) {
        last = &*it;
        break;
      }
    }
    // A repeated open alert with the same title stops here, unrecorded and not passed on, even if
    // its body differs. A new title counts as a change.
    if (a.kind == notify::kOpen && last && last->kind == notify::kOpen && last->title == a.title) {
      return {};
    }
    // A resolve needs an open record as the newest of its key, so a second resolve in a row, or
    // one for an unknown key, is dropped.
    if (a.kind == notify::kResolved && (!last || last->kind != notify::kOpen)) return {};
    const base::Time now = clock_.Now();
    // This may move the records in memory, so last must not be used after it.
    recs_.emplace_back(a, base::OffsetTime{now, zone_.At(now).offset});
    ++gen_;
    trimLocked();
    written = writeLocked();
  }
  // The lock is released by now, so a slow inner notifier does not hold up other users of the
  // store. A failed write is logged and the alert is still passed on.
  logf_("alert {} {}: {} — {}", a.kind, a.key, a.title, a.body);
  if (!written) logf_("alerts: could not write {}: {}", path_, written.error());
  if (inner_ != nullptr) return inner_->Notify(ctx, a);
  return {};
}

// The time is needed beside the key because one key can have many records. An alert dismissed
// before also gives true, without a write or a new generation; false means that no record matched.
base::Result<bool> AlertStore::dismiss(const std::string& key, base::Time at) {
  std::lock_guard lock(mu_);
  loadLocked();
  for (auto it = recs_.rbegin(); it != recs_.rend(); ++it) {
    if (it->key != key || it->at.time != at) continue;
    if (it->dismissed) return true;
    it->dismissed = true;
    ++gen_;
    if (base::Status s = writeLocked(); !s) return base::Fail(s.error());
    return true;
  }
  return false;
}

std::optional<notify::Record> AlertStore::latest(const std::string& key) {
  std::lock_guard lock(mu_);
  loadLocked();
  for (auto it = recs_.rbegin(); it != recs_.rend(); ++it) {
    if (it->key == key) return *it;
  }
  return std::nullopt;
}

// Both are copied under one lock, so the number belongs to exactly these records.
std::pair<std::vector<notify::Record>, std::int64_t> AlertStore::snapshot() {
  std::lock_guard lock(mu_);
  loadLocked();
  return {recs_, gen_};
}

// Sends the whole list when its generation differs from *pushed, which moves only after a
// successful send. A failed send is therefore tried again on the next call, and a change made
// during the send has a newer generation and goes out then.
void pushAlerts(const base::Context& ctx, AlertsGuest* r, notify::Notifier* n, std::int64_t* pushed,
                const base::Logf& logf) {
  auto* store = dynamic_cast<AlertStore*>(n);
  if (r == nullptr || store == nullptr || !r->SupportsDashboardAlerts()) return;
  auto [recs, gen] = store->snapshot();
  if (gen == *pushed) return;
  auto [call, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  base::Status s = r->DashboardAlerts(call, recs);
  cancel();
  if (!s) {
    logf("alerts: dashboard copy: {}", s.error());
    return;
  }
  *pushed = gen;
}

api::DirectiveOutcome applyAlertDismiss(const api::Directive& d, notify::Notifier* n) {
  auto p = base::DecodeJson<api::AlertDismiss>(d.payload);
  if (!p || p->key.empty()) {
    return api::Failed(d.id, "alert-dismiss needs a key and the time of the alert");
  }
  auto* store = dynamic_cast<AlertStore*>(n);
  if (store == nullptr) return api::Failed(d.id, "this machine keeps no alert store");
  // Only the instant is compared; the UTC offset of the payload serves the message for an alert
  // that was not found.
  base::Result<bool> found = store->dismiss(p->key, p->at.time);
  if (!found) return api::Failed(d.id, fmt::format("dismiss {}: {}", p->key, found.error()));
  if (!*found) {
    return api::Failed(d.id,
                       fmt::format("no alert {} at {}", p->key,
                                   base::FormatRFC3339(p->at.time, p->at.utc_offset_seconds)));
  }
  return api::Done(d.id);
}

}  // namespace pelmor::host
