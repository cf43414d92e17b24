/*
 * Keeps the current episode and the last finished one as two JSON files in one folder, both
 * written through the same helper.
 */
#include "agent/guestagent/deadman/episode.h"

#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::deadman {

namespace {

template <typename T>
base::Status writeWhole(const std::string& path, const T& record) {
  // Encoding comes first, so a record that cannot be encoded leaves the stored file untouched.
  base::Result<std::string> json = base::EncodeJson(record);
  if (!json) return base::Fail(json.error());
  return atomicfile::Write(path, *json, 0644, 0755);
}

}  // namespace

std::string FileState::LastPath() const {
  // "episode.json" gives "./last-episode.json", and "/episode.json" gives "/last-episode.json".
  const auto slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  return dir + "/last-episode.json";
}

Episode FileState::Load() {
  Episode episode;
  base::Result<std::string> text = base::ReadFile(path_);
  // A missing file is the normal first start: attempt 0 and zero times.
  if (!text) return episode;
  // As Go's json.Unmarshal into a value: a decoding error keeps what decoded before it.
  (void)base::DecodeJsonInto(*text, episode);
  return episode;
}

base::Status FileState::Save(const Episode& episode) { return writeWhole(path_, episode); }

base::Status FileState::SaveLast(const LastEpisode& last) { return writeWhole(LastPath(), last); }

}  // namespace pelmor::deadman
