/*
 * Works out which images a replaced manifest rendered and asks the guest to remove those that no
 * app on the volume renders now. The whole in-use set is gathered before the first removal, so one
 * unreadable manifest leaves every image in place. It must run once the volume holds the new
 * version, because an old manifest that is still installed keeps its own images in use.
 */
#include "agent/host/apps/app_images.h"

#include <algorithm>
#include <set>

#include "agent/quadlet/quadlet.h"
#include "shared/manifest/manifest.h"

namespace pelmor::host {

std::optional<std::vector<std::string>> imageRefs(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  base::Result<manifest::Parsed> parsed = manifest::Parse(raw);
  if (!parsed) return std::nullopt;
  base::Result<quadlet::Rendered> rendered = quadlet::Render(parsed->manifest, "");
  if (!rendered) return std::nullopt;
  std::vector<std::string> refs;
  for (const auto& [unit, ref] : rendered->image_refs) refs.push_back(ref);
  std::sort(refs.begin(), refs.end());
  return refs;
}

void dropSuperseded(const base::Context& ctx, imageRemover* g, std::string_view was,
                    const base::Logf& logf) {
  const std::optional<std::vector<std::string>> old = imageRefs(was);
  // An empty or unreadable `was` ends here, before the guest is asked anything.
  if (!old || old->empty() || g == nullptr || !g->SupportsImageRemove() || !g->SupportsAppList()) {
    return;
  }
  base::Result<std::vector<std::string>> apps = g->AppList(ctx);
  if (!apps) {
    logf("superseded images: could not list the volume's apps ({}); removing nothing",
         apps.error().message());
    return;
  }
  std::set<std::string> in_use;
  for (const std::string& app : *apps) {
    base::Result<std::string> text = g->AppInstalled(ctx, app);
    // An app that AppList named but whose text is empty counts as unreadable, since its images
    // would be missing from in_use.
    if (!text || text->empty()) {
      logf("superseded images: could not read {}'s manifest ({}); removing nothing", app,
           text ? "" : text.error().message());
      return;
    }
    std::optional<std::vector<std::string>> refs = imageRefs(*text);
    if (!refs) {
      logf("superseded images: {}'s manifest does not render; removing nothing", app);
      return;
    }
    in_use.insert(refs->begin(), refs->end());
  }
  for (const std::string& ref : *old) {
    if (in_use.contains(ref)) continue;
    // A failed removal is logged and the loop goes on to the next reference.
    base::Result<bool> kept = g->RemoveImage(ctx, ref);
    if (!kept) {
      logf("superseded images: could not remove {}: {}", ref, kept.error().message());
    } else if (*kept) {
      logf("superseded images: kept {} (the guest's own image carries it)", ref);
    } else {
      logf("superseded images: removed {}", ref);
    }
  }
}

}  // namespace pelmor::host
