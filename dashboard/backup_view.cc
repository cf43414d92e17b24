/*
 * Builds what the pages show of the backup from the host's record, the key files and the app's own
 * notes of what was asked. BackupState joins these into one view, AddBackupView copies it into
 * template data, and AwaitBackupView rebuilds it until a condition holds. RecordAsked and
 * SayRunEnded change the notes that BackupState reads, with app.mu held on both sides. SayRunEnded
 * takes the view being shown, so that an end is forgotten only after a view has carried it.
 */
#include "dashboard/backup_view.h"

#include <kainjow/mustache.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "dashboard/backup_words.h"
#include "dashboard/directives.h"
#include "dashboard/when_words.h"
#include "dashboard/zone.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

}  // namespace

std::optional<Backup> ReadBackup(const App& app) {
  std::shared_ptr<const base::Result<Backup>> record =
      app.files.DecodedJson<Backup>(app.backup_path);
  // A record that cannot be read or decoded counts as no record, and callers see a single empty
  // case.
  if (!*record) return std::nullopt;
  return **record;
}

std::optional<BackupView> BackupState(App& app) {
  std::optional<Backup> record = ReadBackup(app);
  if (!record) return std::nullopt;
  const tz::Location zone = Zone(app.files, app.zone_path);
  BackupView v;
  v.folder = record->folder;
  v.on = record->on;
  v.offsite_in = record->offsite_in;
  v.offsite_synced = record->offsite_synced;
  v.offsite_unknown = record->offsite_unknown;
  v.nights = record->nights;
  if (std::shared_ptr<const WatchedFiles::Text> key = app.files.Read(app.backup_key_path); *key) {
    v.key = std::string(base::TrimSpace(**key));
  }
  // The marker's existence is the whole message; its time and content are not used.
  v.key_saved = app.files.ModTime(app.backup_key_saved_path).has_value();
  if (record->previous != record->folder) v.previous = record->previous;
  if (!record->nights.empty()) {
    // The nights are taken as newest first.
    const BackupRun& last = record->nights.front();
    v.last_when = BackupWhen(last.at.time, zone);
    v.last_size = SizeWord(last.bytes_added);
    v.last_ago = Ago(app.now() - last.at.time);
    v.last_error = last.error;
    v.last_failed = !last.error.empty();
    v.wrong_key = last.wrong_key;
    // A size of 0 leaves held empty, and the template then gets no "Held" value.
    if (last.size > 0) v.held = SizeWord(last.size);
  }
  if (record->running && !base::IsZero(record->running->time)) {
    v.running = ClockWords(record->running->time, zone);
  }
  {
    std::lock_guard lock(app.mu);
    v.asked = app.backup_asked;
    if (app.backup_now) {
      // An end counts as the asked run's when its start differs from the one noted before asking.
      // With 02:00 noted, an end started at 02:00 is the old one and an end started at 12:35 is
      // new.
      if (record->ended && record->ended->started.time != app.backup_now->before) {
        v.run_ended = RunEnded(record->ended->started.time, record->ended->failed,
                               record->ended->detail, record->nights);
        v.run_failed = record->ended->failed;
      } else if (v.running.empty()) {
        v.running = ClockWords(app.backup_now->asked, zone);
      }
    }
  }
  // Worked out last, because either the record or the app's note may have filled running.
  v.moving = !v.running.empty();
  return v;
}

void SayRunEnded(App& app, const std::optional<BackupView>& view) {
  if (!view || view->run_ended.empty()) return;
  std::lock_guard lock(app.mu);
  app.backup_now.reset();
}

void RecordAsked(App& app, const Asked& asked) {
  std::lock_guard lock(app.mu);
  // An act that was done stores an empty string, which also wipes the sentence of an earlier
  // failure.
  app.backup_asked = asked.Done() ? "" : asked.Why();
}

void AwaitBackupView(App& app, const base::Context& ctx,
                     const std::function<bool(const BackupView&)>& holds) {
  AwaitView(ctx, app.view_wait, [&] {
    std::optional<BackupView> view = BackupState(app);
    // A view that cannot be built counts as not yet. BackupState locks app.mu on each try, so the
    // caller must not hold it.
    return view && holds(*view);
  });
}

void AddBackupView(PageData& data, const std::optional<BackupView>& view) {
  if (!view) return;
  mustache::data b;
  auto text = [&b](const char* key, const std::string& value) {
    // Empty text is left unset, so a template section on that key is skipped.
    if (!value.empty()) b.set(key, value);
  };
  text("Folder", view->folder);
  text("Previous", view->previous);
  text("Key", view->key);
  text("LastWhen", view->last_when);
  text("LastSize", view->last_size);
  text("LastError", view->last_error);
  text("LastAgo", view->last_ago);
  text("Held", view->held);
  text("OffsiteIn", view->offsite_in);
  text("Since", view->running);
  text("RunEnded", view->run_ended);
  text("Asked", view->asked);
  b.set("On", view->on);
  b.set("KeySaved", view->key_saved);
  b.set("LastFailed", view->last_failed);
  b.set("WrongKey", view->wrong_key);
  b.set("OffsiteSynced", view->offsite_synced);
  b.set("OffsiteUnknown", view->offsite_unknown);
  b.set("RunFailed", view->run_failed);
  b.set("Moving", view->moving);
  b.set("Nights", !view->nights.empty());
  data.set("Backup", b);
  // Set beside "Backup" and not inside it; it needs a key that exists and has not been marked as
  // saved.
  if (!view->key.empty() && !view->key_saved) data.set("KeyStep", true);
}

}  // namespace pelmor::dashboard
