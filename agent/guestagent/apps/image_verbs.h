// The verbs that keep container images in the guest's store: pull one when it is missing, and
// remove one unless a staged install still needs it.
#pragma once

#include "agent/guestagent/core/verbs_system.h"
#include "agent/guestfirmware/server.h"

namespace pelmor::guestagent::internal {

// Images of staged installs, by image ID, separated by white space; a missing file lists none.
inline constexpr char kStagedImagesPath[] = "/run/pelmor/staged-images";

// image.ensure {"unit", "ref"}: pulls the ref unless the store has it.
guestfirmware::Outcome ImageEnsure(const VerbCall& call);
// image.remove {"unit", "ref"}: removes the image, except one whose ID the staged-images file
// lists or a staged manifest (.apps/<app>.json.next) still names: then {"kept": true}.
guestfirmware::Outcome ImageRemove(const VerbCall& call);

}  // namespace pelmor::guestagent::internal
