/*
 * Pulls and removes container images by running podman through the call's executor. Both verbs
 * first check the ref, then ask whether the store has the image, and end early when there is
 * nothing to do. Removal also gathers what staged installs need, from a list of IDs and from
 * staged manifests, and leaves such an image alone.
 */
#include "agent/guestagent/apps/image_verbs.h"

#include <optional>
#include <string>
#include <vector>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/client/records_app.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {

namespace {

using guestfirmware::Outcome;

// The payload's image ref: present, and not one that podman would read as an option.
base::Result<std::string> CheckedRef(const VerbCall& call, std::string_view verb) {
  auto request = base::DecodeJson<AppWarmRequest>(call.payload.text);
  if (!request) return base::Fail(request.error());
  if (request->ref.empty()) return base::Fail(base::Errorf("{}: need an image ref", verb));
  // The ref goes to podman as an argument of its own, where a leading dash would make it an
  // option: "--all" or "-a" would then change what the command acts on.
  if (request->ref.front() == '-') {
    return base::Fail(base::Errorf("{}: bad image ref {}", verb, base::Quote(request->ref)));
  }
  return request->ref;
}

bool ImageExists(const VerbCall& call, const std::string& ref) {
  // The exit status is the whole answer; a run that fails for any reason reads as absent.
  return call.executor.Run(call.ctx, "podman", {"image", "exists", ref}).ok();
}

std::optional<std::string> ImageID(const VerbCall& call, const std::string& ref) {
  base::RunResult result =
      call.executor.Run(call.ctx, "podman", {"image", "inspect", "--format", "{{.Id}}", ref});
  if (!result.ok()) return std::nullopt;
  return std::string(base::TrimSpace(result.output));
}

// The images that the staged manifests of pending installs render; a manifest that does not
// read or decode renders nothing. Decoded leniently: keeping an image is the safe side.
std::vector<std::string> StagedManifestImages(const VerbCall& call) {
  std::vector<std::string> images;
  for (const std::string& app : stagedNames(call.executor)) {
    auto text = call.executor.ReadFile(appRecord(app, kStagedSuffix));
    if (!text) continue;
    auto staged = base::DecodeJson<manifest::Manifest>(*text);
    if (!staged) continue;
    for (const manifest::Container& container : staged->containers) {
      images.push_back(container.image);
    }
  }
  return images;
}

// Whether a staged install still needs the image `ref`, compared by image ID.
bool KeptForStaged(const VerbCall& call, const std::string& ref) {
  std::vector<std::string> listed;
  if (auto file = call.executor.ReadFile(kStagedImagesPath)) listed = base::Fields(*file);
  std::vector<std::string> staged = StagedManifestImages(call);
  // With nothing staged there is nothing to compare, which saves the podman run for the ID.
  if (listed.empty() && staged.empty()) return false;
  std::optional<std::string> id = ImageID(call, ref);
  if (!id || id->empty()) return false;
  for (const std::string& word : listed) {
    // Whole words are compared, so the file must hold IDs in the form podman prints for {{.Id}}.
    // The text "0000 \n5e1f00aa\tffff\n" gives three words, and the ID 5e1f00aa matches the
    // second.
    if (word == *id) return true;
  }
  for (const std::string& image : staged) {
    // The same ref needs no lookup; the next line finds the same image under another ref.
    if (image == ref) return true;
    // A staged image that is not in the store has no ID, and so never equals the ID found above.
    if (ImageID(call, image) == id) return true;
  }
  return false;
}

// `podman <action> <ref>`; a failure reads "<verb> <ref>: <error>: <trimmed output>".
base::Status PodmanOnRef(const VerbCall& call, std::string_view verb, const std::string& action,
                         const std::string& ref) {
  base::RunResult result = call.executor.Run(call.ctx, "podman", {action, ref});
  if (result.ok()) return {};
  return base::Fail(base::ErrorWithOutput(fmt::format("{} {}", verb, ref), result.status.error(),
                                          result.output, base::BlankOutput::kKeep));
}

}  // namespace

Outcome ImageEnsure(const VerbCall& call) {
  constexpr std::string_view kVerb = "image.ensure";
  auto ref = CheckedRef(call, kVerb);
  if (!ref) return Outcome::Failed(ref.error());
  if (ImageExists(call, *ref)) return Outcome::None();
  return Outcome::From(PodmanOnRef(call, kVerb, "pull", *ref));
}

Outcome ImageRemove(const VerbCall& call) {
  constexpr std::string_view kVerb = "image.remove";
  auto ref = CheckedRef(call, kVerb);
  if (!ref) return Outcome::Failed(ref.error());
  // Checked before the staged installs, so an absent image gets an empty answer and not a kept
  // one.
  if (!ImageExists(call, *ref)) return Outcome::None();
  if (KeptForStaged(call, *ref)) return Outcome::Of(ImageRemoveReply{true});
  // Runs without a force option, so podman refuses to remove an image that a container uses, and
  // the verb reports that.
  return Outcome::From(PodmanOnRef(call, kVerb, "rmi", *ref));
}

}  // namespace pelmor::guestagent::internal
