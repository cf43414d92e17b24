// The deadman's episodes of host silence and where they persist across the reboots they cause.
#pragma once

#include <cstdint>
#include <string>

#include "agent/guestagent/client/records_deadman.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelmor::deadman {

// The current episode; `since` zero when there is none.
struct Episode {
  int64_t attempt = 0;           // reboots asked for in this episode
  base::OffsetTime last_reboot;  // when the last of them was
  base::OffsetTime since;        // when the host went silent
  friend bool operator==(const Episode&, const Episode&) = default;
};
PELMOR_JSON_FIELDS(Episode, (attempt, "attempt"), (last_reboot, "last_reboot"), (since, "since"));

class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Episode Load() = 0;
  virtual base::Status Save(const Episode& episode) = 0;
  virtual base::Status SaveLast(const LastEpisode& last) = 0;
};

// Both files whole through a temporary file and a rename, so that a reboot or a killed guest at
// any moment leaves the old record or the new one, never a torn one that resets the spacing.
class FileState final : public StateStore {
 public:
  explicit FileState(std::string path) : path_(std::move(path)) {}

  // Unreadable or not JSON: the empty episode; whatever decoded is kept.
  Episode Load() override;
  base::Status Save(const Episode& episode) override;
  base::Status SaveLast(const LastEpisode& last) override;

  const std::string& Path() const { return path_; }
  // "last-episode.json" beside the episode file.
  std::string LastPath() const;

 private:
  std::string path_;
};

inline constexpr char kEpisodePath[] = "/var/lib/pelmor-deadman/episode.json";

}  // namespace pelmor::deadman
