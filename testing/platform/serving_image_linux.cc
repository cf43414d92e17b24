/*
 * Joins the check and the build of the guest image into one result, and lists the environment the
 * host agent is started with. A reason to skip ends the call before any build, and a failed build
 * leaves the path empty, so a caller looks at `skip`, then `error`, then `path`.
 */
#include "testing/platform/guest_image.h"
#include "testing/platform/serving_image.h"

namespace pelmor::testing {

ServingImage BuildServingImage(const std::string& agent, const std::vector<std::string>& programs,
                               const std::vector<std::string>& stand_ins) {
  ServingImage out;
  out.skip = GuestImageMissing();
  if (!out.skip.empty()) return out;
  // The two lists change places between the signatures and have the same type, so the compiler
  // would not notice a swap.
  auto image = BuildGuestImage(agent, stand_ins, programs);
  if (!image) {
    out.error = image.error().message();
    return out;
  }
  out.path = image->path;
  return out;
}

std::vector<std::pair<std::string, std::string>> ServingEnv(const std::string& data_dir,
                                                            const std::string& image,
                                                            const std::string& node,
                                                            const std::string& flock) {
  // With ServingGuestTest's Data() as `data_dir`, STATE_DISK is the very file its SetUp has
  // allocated.
  return {{"PELMOR_DATA_DIR", data_dir},
          {"GUEST_IMAGE", image},
          {"STATE_DISK", data_dir + "/disks/state.raw"},
          {"ACCEL", "tcg"},
          {"MEMORY_MB", "1024"},
          {"CORES", "2"},
          {"STATUS_EVERY", "1s"},
          {"SYSTEM_TAP", ""},
          {"SERVICE_TAP", ""},
          {"WITNESS_TAP", ""},
          {"SYSTEM_DEV", ""},
          {"VIP_DEV", ""},
          {"NODE", node},
          // A flock name, as every minted identity has: the bring-up names the guest's mDNS host.
          {"FLOCK_NAME", flock},
          // Never the maker's catalog: a closed port on loopback.
          {"CATALOG_URL", "https://127.0.0.1:1/catalog/latest.json"}};
}

}  // namespace pelmor::testing
