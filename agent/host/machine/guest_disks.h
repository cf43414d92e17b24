// The guest's two disk files on the PC: made fully allocated before the guest first starts (in
// the background, joined just before the guest is needed), and the state disk grown when an app
// needs more room than the guest has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/host/doors/admin_socket.h"
#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"

namespace pelmor::host {

inline constexpr int64_t kGiB = int64_t{1} << 30;
inline constexpr int64_t kStateDiskInitial = kGiB;
inline constexpr int64_t kStateDiskStep = kGiB;
inline constexpr int64_t kHostDiskReserve = 2 * kGiB;
inline constexpr base::Duration kProvisionBudget = std::chrono::seconds(900);

inline constexpr base::Sentinel kErrHostDiskFull{"not enough free space on this computer"};

// The free megabytes of the volume holding a folder; 0 when it cannot be told.
using FreeMBReader = std::function<int64_t(const std::string& dir)>;

// The folder holding a disk file ("." for a bare name).
std::string diskFolder(const std::string& path);

// A whole number of GiB, written as "4G" (or "4g"; what follows the letter is ignored, so "4GiB"
// reads the same).
base::Result<int64_t> parseSize(std::string_view text);

// Allocates one disk file, logging its making when it is new.
base::Status allocateLogged(std::string_view what, const std::string& path, int64_t size,
                            const base::Logf& logf);
// Both disks, each only when configured and not there yet.
base::Status provisionDisks(const Config& cfg, const base::Logf& logf);

// The background provisioning of one agent start.
class diskFill {
 public:
  diskFill();
  ~diskFill();
  diskFill(const diskFill&) = delete;
  diskFill& operator=(const diskFill&) = delete;

  // Signalled once the disks are made; err() is valid then.
  const base::Context& done() const { return done_.first; }
  const base::Status& err() const { return err_; }
  base::SteadyTime by() const { return by_; }

 private:
  friend std::shared_ptr<diskFill> startFill(const Config&, const base::Logf&);
  void finish(base::Status result);

  std::pair<base::Context, base::CancelFunc> done_;
  base::Status err_;
  base::SteadyTime by_;
  base::TaskGroup task_;  // last: joined before the rest goes
};

// Starts making the disks: in a task of its own when a file is still to be made, else at once.
std::shared_ptr<diskFill> startFill(const Config& cfg, const base::Logf& logf);
// Waits for the fill within its budget, answering the admin socket meanwhile (a stop is applied,
// anything else refused: the disks are still being made).
base::Status joinFill(const Config& cfg, const base::Context& ctx, LocalRequests& local,
                      diskFill& fill, const base::Logf& logf);

// The state disk's new size for a guest with `guest_free` bytes that needs `need`; 0 when it
// needs no growth. Refused with kErrHostDiskFull when the PC would keep less than its reserve.
base::Result<int64_t> stateDiskGrowth(int64_t guest_free, int64_t need, int64_t file_size,
                                      int64_t host_free);

// The guest's side of a growth: its image store's room, and the growth of its file system.
class stateGrower {
 public:
  virtual ~stateGrower() = default;
  struct Room {
    int64_t free = 0;
    int64_t total = 0;
  };
  virtual base::Result<Room> StorageFree(const base::Context& ctx) = 0;
  virtual base::Status StorageGrow(const base::Context& ctx, int64_t size) = 0;
};

// Grows the state disk so that the guest has `need` bytes free: the file, then the guest
// machine's view of it (`resize`), then the guest's file system.
base::Status growStateDisk(const Config& cfg, const base::Context& ctx, stateGrower& guest,
                           const std::function<base::Status(const base::Context&, int64_t)>& resize,
                           int64_t need, const FreeMBReader& host_free_mb, const base::Logf& logf);

}  // namespace pelmor::host
