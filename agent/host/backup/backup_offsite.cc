#include "agent/host/backup/backup_offsite.h"

#include <fmt/format.h>

#include "base/input_file.h"
#include "base/tz/location.h"
#include "shared/atomicfile/filesystem.h"

namespace pelmor::host {
namespace {

struct walkState {
  base::Time night;
  const OffsiteProbe& probe;
  offsiteAnswer& out;
  bool unread = false;
};

void keepFirst(std::optional<base::Error>& why, base::Error e) {
  if (!why) why = std::move(e);
}

void walk(const std::string& dir, walkState& w) {
  base::Result<std::vector<atomicfile::internal::Filesystem::Entry>> entries =
      atomicfile::internal::systemFilesystem().list(dir);
  if (!entries) {
    w.unread = true;
    keepFirst(w.out.why, entries.error());
    return;
  }
  std::vector<std::string> subdirs;
  for (const atomicfile::internal::Filesystem::Entry& e : *entries) {
    const std::string path = dir + "/" + e.name;
    base::Result<base::FileStat> st = base::Lstat(path);
    if (!st) {
      w.unread = true;
      keepFirst(w.out.why, st.error());
      continue;
    }
    if (st->kind == base::FileStat::Kind::kDir) {
      subdirs.push_back(path);
      continue;
    }
    if (base::Time(st->modified) < w.night) continue;
    ++w.out.files;
    if (base::Status s = w.probe.in_sync(path); !s) {
      keepFirst(w.out.why, base::Wrapf(s.error(), "{}", path));
    } else {
      ++w.out.uploaded;
    }
  }
  for (const std::string& sub : subdirs) walk(sub, w);
}

// The night's start as its date and 24-hour time, in the night's own zone.
std::string nightText(base::OffsetTime t) {
  const tz::CivilTime c = tz::UTC().At(t.time + std::chrono::seconds(t.utc_offset_seconds));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string whyText(const std::optional<base::Error>& why) {
  return why ? why->message() : std::string("<nil>");
}

}  // namespace

OffsiteProbe unsupportedOffsiteProbe() {
  return OffsiteProbe{.provider = [](const std::string&) -> base::Result<std::string> {
                        return base::Fail(base::Error("unsupported"));
                      },
                      .in_sync = [](const std::string&) -> base::Status {
                        return base::Fail(base::Error("unsupported"));
                      }};
}

offsiteAnswer offsiteRead(const std::string& folder, base::OffsetTime night,
                          const OffsiteProbe& probe) {
  offsiteAnswer a;
  a.folder = folder;
  a.night = night;
  base::Result<std::string> in = probe.provider(folder);
  if (!in) {
    a.why = in.error();
    return a;
  }
  a.in = *in;
  if (a.in.empty()) return a;
  walkState w{night.time, probe, a};
  walk(folder, w);
  a.synced = !w.unread && a.files > 0 && a.uploaded == a.files;
  if (a.files == 0 && !a.why) a.why = base::Error("no file of the night found");
  return a;
}

void offsiteCheck::tick(const std::string& folder, const std::vector<dashboard::BackupRun>& nights,
                        base::Time now, const base::Logf& logf) {
  std::optional<base::OffsetTime> night;
  for (const dashboard::BackupRun& n : nights) {
    if (!n.snapshot.empty() && n.error.empty()) {
      night = n.at;
      break;
    }
  }
  if (folder != folder_ || night != night_) {
    folder_ = folder;
    night_ = night;
    in_.clear();
    synced_ = false;
    next_ = {};
    done_ = false;
    answered_ = false;
  }
  if (running_ == nullptr) {
    if (folder_.empty() || !night_ || done_ || now < next_) return;
    running_ = std::make_shared<slot>();
    tasks_.Go([s = running_, folder = folder_, night = *night_, probe = probe_] {
      offsiteAnswer a = offsiteRead(folder, night, probe);
      std::lock_guard lock(s->mu);
      s->answer = std::move(a);
    });
    return;
  }
  std::optional<offsiteAnswer> answer;
  {
    std::lock_guard lock(running_->mu);
    answer = std::move(running_->answer);
  }
  if (!answer) return;
  running_.reset();
  if (answer->folder != folder_ || !night_ || answer->night != *night_) return;
  take(std::move(*answer), now, logf);
}

void offsiteCheck::take(offsiteAnswer a, base::Time now, const base::Logf& logf) {
  // The first answer for a folder and night is news too, even when it finds no client.
  if (!answered_ || a.in != in_ || a.synced != synced_) {
    if (a.in.empty()) {
      logf("backup: off-site: {} is in no sync client's folder ({})", a.folder, whyText(a.why));
    } else if (a.synced) {
      logf("backup: off-site: {} has uploaded the night of {} ({} files)", a.in, nightText(a.night),
           a.files);
    } else {
      logf("backup: off-site: waiting for {}: {} of {} files of the night of {} uploaded ({})",
           a.in, a.uploaded, a.files, nightText(a.night), whyText(a.why));
    }
  }
  answered_ = true;
  in_ = a.in;
  synced_ = a.synced;
  done_ = in_.empty() || synced_;
  next_ = now + kOffsiteRetry;
}

}  // namespace pelmor::host
