/*
 * Turns the backup page's forms into directives for the host. RequestBackup picks the act by its
 * word: "now", "folder" and "restore" have handlers of their own, and other words are looked up in
 * kSettings. An act checks its input, sends the directive with Ask, logs the result and leaves it
 * for the page with RecordAsked. A setting or move that was done may then wait until the backup
 * view shows it, so that the page the browser lands on is up to date. The GET folder check
 * differs: it renders the host's answer itself and records nothing.
 */
#include "dashboard/backup_acts.h"

#include <fmt/format.h>

#include <functional>
#include <kainjow/mustache.hpp>
#include <optional>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "dashboard/answers.h"
#include "dashboard/asked.h"
#include "dashboard/backup_view.h"
#include "dashboard/backup_words.h"
#include "dashboard/backups.h"
#include "dashboard/directives.h"
#include "dashboard/pages.h"
#include "dashboard/zone.h"
#include "shared/api/directive.h"

namespace pelmor::dashboard {
namespace {

namespace mustache = kainjow::mustache;

using Condition = std::function<bool(const BackupView&)>;

// One config-set word: the setting it sends and what the record shows once it took.
struct Setting {
  std::string_view word;
  std::string_view key;
  std::optional<base::Duration> wait;  // the kind's own when unset
  // Tested against a fresh view on each poll, after the host has said done.
  Condition shows;                     // no wait when unset
};

const Setting kSettings[] = {
    {"on", "backup-dir", std::nullopt, [](const BackupView& v) { return v.on; }},
    {"off", "backup-dir", std::nullopt, [](const BackupView& v) { return !v.on; }},
    {"adopt", "backup-adopt", kBackupAdoptWait, nullptr},
    {"saved", "backup-key-saved", std::nullopt, [](const BackupView& v) { return v.key_saved; }},
};

// The context of a long act: bounded by its own wait, and not ended by the browser leaving, so
// that the answer the host gives is the one recorded.
base::Context Lasting(const http::Request& request, const std::optional<base::Duration>& wait) {
  return wait ? base::WithoutCancel(request.context) : request.context;
}

http::Response Configure(App& app, http::Request& request, const Setting& setting) {
  (void)request.ParseForm();
  // The value starts empty and "off" leaves it so: "on" and "off" share the key backup-dir, and an
  // empty folder is what turns the backup off.
  api::ConfigSetting config{std::string(setting.key), ""};
  if (setting.word == "on") {
    std::optional<BackupView> view = BackupState(app);
    // Without a record, or with one that names no folder, "on" would send the same empty value as
    // "off", so it is refused before anything is sent.
    if (!view || view->folder.empty()) {
      return PlainError("this machine has not said where its backups go\n", 409);
    }
    config.value = view->folder;
  } else if (setting.word == "adopt") {
    config.value = std::string(base::TrimSpace(request.FormValue("key")));
    // A form body of "key=+" decodes to one space, which trims to nothing and ends here with 400.
    if (config.value.empty()) return PlainError("the backup's key is needed\n", 400);
  } else if (setting.word == "saved") {
    config.value = "yes";
  }
  base::Result<std::string> payload = base::EncodeJson(config);
  if (!payload) return PlainError(payload.error().message(), 500);
  const Asked asked = Ask(Lasting(request, setting.wait), app, kinds::kConfigSet,
                          std::move(*payload), setting.wait);
  app.log("dashboard: backup {}: {}", setting.word, asked.Words());
  RecordAsked(app, asked);
  // This wait uses the request's own context even for a setting whose directive was detached from
  // it. "adopt" has no condition and goes straight back.
  if (asked.Done() && setting.shows) AwaitBackupView(app, request.context, setting.shows);
  return Back(request);
}

http::Response BackUpNow(App& app, http::Request& request) {
  // Stays zero when no run has ended yet, so the first end to appear counts as the new one.
  base::Time before = base::kZeroTime;
  if (std::optional<Backup> record = ReadBackup(app); record && record->ended) {
    // Read before the directive is sent. Read afterwards, it could already be the end of the run
    // just asked for, and BackupState would go on taking that run for unfinished.
    before = record->ended->started.time;
  }
  const Asked asked = Ask(request.context, app, kinds::kBackupNow, "start");
  app.log("dashboard: back up now: {}", asked.Words());
  RecordAsked(app, asked);
  // Noted just when the host accepted the run: BackupState shows a backup as running from this
  // entry alone, even before the record says so.
  if (asked.Done()) {
    std::lock_guard lock(app.mu);
    app.backup_now = BackupNowOp{app.now(), before};
  }
  return SeeOther(request, "/backup");
}

std::string Count(int64_t n, std::string_view words) { return fmt::format("{} {}", n, words); }

}  // namespace

http::Response RequestBackup(App& app, http::Request& request, std::string_view word) {
  if (word == "now") return BackUpNow(app, request);
  if (word == "folder") return RequestBackupFolder(app, request);
  if (word == "restore") return RequestBackupRestore(app, request);
  for (const Setting& setting : kSettings) {
    if (setting.word == word) return Configure(app, request, setting);
  }
  return NotFoundAnswer();
}

http::Response RequestBackupFolder(App& app, http::Request& request) {
  (void)request.ParseForm();
  const std::string folder(base::TrimSpace(request.FormValue("folder")));
  if (folder.empty()) return PlainError("a folder is needed\n", 400);
  // The method alone separates the check from the move; both read the same form fields and send
  // the same kind of directive.
  const bool confirm = request.method == "POST";
  const api::BackupFolder ask{folder, std::string(base::TrimSpace(request.FormValue("key"))),
                              confirm};
  base::Result<std::string> payload = base::EncodeJson(ask);
  if (!payload) return PlainError(payload.error().message(), 500);
  // A check keeps the kind's own wait and the browser's context, while a confirmed move gets the
  // long wait and outlasts the browser.
  const std::optional<base::Duration> wait =
      confirm ? std::optional<base::Duration>(kBackupAdoptWait) : std::nullopt;
  const Asked asked =
      Ask(Lasting(request, wait), app, kinds::kBackupFolder, std::move(*payload), wait);
  // The detail is left out of this line, since for a check it is a whole JSON answer.
  app.log("dashboard: backup folder {} (confirm {}): state={} err={}", base::Quote(folder), confirm,
          asked.outcome.state, asked.error ? asked.error->message() : "<nil>");

  if (confirm) {
    RecordAsked(app, asked);
    if (asked.Done()) {
      AwaitBackupView(app, request.context,
                      [&](const BackupView& v) { return v.on && v.folder == folder; });
    }
    // Answering a POST with 303 makes the browser fetch the page, so a reload does not send the
    // move again.
    return SeeOther(request, "/backup");
  }

  PageData data = ShellFor("backup");
  data.set("Folder", folder);
  // Gathers the reason from three cases: no answer from the host, an answer that did not parse, or
  // an outcome that was not done.
  std::string refused;
  if (asked.error) {
    refused = asked.error->message();
  } else if (asked.Done()) {
    base::Result<BackupFolderCheck> check =
        base::DecodeJson<BackupFolderCheck>(asked.outcome.detail);
    if (!check) {
      refused = "the machine's answer did not parse";
    } else {
      if (!check->previous.empty()) data.set("Previous", check->previous);
      data.set("Empty", check->empty);
      data.set("OtherKey", check->other_key);
      // With own 1 and newest 2026-03-08T02:00Z in a UTC zone this reads "1 of this household's
      // backups, the newest from Sun 8 Mar, 02:00". A count of zero leaves the phrase out.
      if (check->own > 0) {
        std::string own = Count(check->own, "of this household's backups");
        if (check->newest) {
          own += ", the newest from " +
                 BackupWhen(check->newest->time, Zone(app.files, app.zone_path));
        }
        data.set("Own", own);
      }
      if (check->earlier > 0) data.set("Earlier", Count(check->earlier, "from an earlier install"));
    }
  } else {
    refused = asked.outcome.detail;
  }
  if (!refused.empty()) data.set("Refused", refused);
  return RenderPage(app, "backup-folder", std::move(data), "backup folder page");
}

}  // namespace pelmor::dashboard
